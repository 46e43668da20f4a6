// gui library

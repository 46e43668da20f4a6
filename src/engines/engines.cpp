// engines library: options, patterns, diagnosis and speed engines, report writer

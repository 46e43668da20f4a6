// charts library: category chart and range chart drawn with QPainter

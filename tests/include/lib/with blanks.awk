with blanks 1

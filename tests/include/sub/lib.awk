sub lib 1

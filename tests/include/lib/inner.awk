inner 1

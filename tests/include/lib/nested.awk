nested 1
@include inner.awk
@include absent.awk
nested 4

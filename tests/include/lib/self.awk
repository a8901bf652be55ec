self 1
@include self.awk
self 3

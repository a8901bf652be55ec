pong 1
@include ping.awk
@include gone.awk
pong 4

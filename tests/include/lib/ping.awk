ping 1
@include pong.awk
ping 3

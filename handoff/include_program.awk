BEGIN {
}

# Prints a table of counts, most frequent first.
@include words.awk

function report_print(counts, limit,    word, n, i, j, order, tmp) {
    n = 0
    for (word in counts)
        order[++n] = word
    # A small insertion sort keeps the example free of engine extensions.
    for (i = 2; i <= n; i++) {
        tmp = order[i]
        for (j = i - 1; j > 0 && (counts[order[j]] < counts[tmp] || \
             (counts[order[j]] == counts[tmp] && order[j] > tmp)); j--)
            order[j + 1] = order[j]
        order[j + 1] = tmp
    }
    for (i = 1; i <= n && i <= limit; i++)
        printf "%-10s %d\n", order[i], counts[order[i]]
}

# The most frequent words of the input: wendle -f wordfreq.awk file...
# report.awk brings words.awk with it.
@include report.awk

{
    for (i = 1; i <= NF; i++) {
        w = words_clean($i)
        if (w != "")
            count[w]++
    }
}

END { report_print(count, top ? top : 5) }

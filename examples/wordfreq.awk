# The most frequent words of the input, the five first or as many as top
# says. From this directory, where lib/ holds the files it includes:
#   $ AWKPATH=lib wendle -f ./wordfreq.awk data.txt
#   $ AWKPATH=lib wendle -v top=3 -f ./wordfreq.awk data.txt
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

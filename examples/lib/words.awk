# Word helpers shared by the example programs.

# Lower-cases a word and strips the punctuation around it.
function words_clean(word) {
    word = tolower(word)
    gsub(/^[^a-z0-9]+|[^a-z0-9]+$/, "", word)
    return word
}

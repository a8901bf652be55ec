# main 1
@include nested.awk
  leading blanks kept
	a tab kept, trailing blanks too   
@INCLUDE self.awk
@Include	ping.awk
@includes nested.awk
x = 1 # @include nested.awk
"@include" nested.awk
@include missing.awk
@include nested.awk
   @include inner.awk
@include "with blanks.awk" ; # a statement end and a comment may follow
@include sub/lib.awk
@include ./sub/lib.awk
@include sub/lib.awk
@include ./ghost/g.awk
@include ./ghost/g.awk
@include g.awk
@include empty.awk
@include nonl.awk
@include "unclosed name.awk
# main 23

# An answer with fields 1919750603503 and 00 matches any request.
open 0
gw answer-mode wildcard
request 0 R|77|1|2001||X|CUST001
reply-starts A|1919750603503|00|

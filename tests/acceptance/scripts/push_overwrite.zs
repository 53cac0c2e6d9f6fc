# A full push queue drops its oldest packet for each new one.
config push-queue 2
open 0
gw push-numbered 5
trace-count 3 deleted a element.
push-count 2
fetch 0
push-starts B| | |13345|4|push
fetch 0
push-starts B| | |13345|5|push

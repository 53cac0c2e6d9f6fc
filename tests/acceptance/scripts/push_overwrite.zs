# A full push queue drops its oldest packet for each new one; the first drop
# of the burst is traced, the others are counted.
config push-queue 2
open 0
gw push-numbered 5
dropped-count 3
trace-count 1 deleted a element.
push-count 2
fetch 0
push-starts B| | |13345|4|push
fetch 0
push-starts B| | |13345|5|push

# Chooses the share of a CI stage's suites that fits its time (read by .ci/run).
# Input: one "<program> <test s> <build s>" line per suite, in the stage's fixed order, the
# recorded serial seconds. Variables: left (seconds to the deadline for this stage and the later
# ones), later (what the later stages need), base (the recorded build no single suite owns),
# rb and rt (this machine's seconds per recorded second of build and of test), margin, commit.
# Output: "need <s>" (the whole stage), "allowed <s>" (its part of what is left), "first <n>",
# then "take <program>" and "leave <program>" lines, and "uses <s>" (what the share needs, 0
# when no suite fits beside the fixed build).
# When everything fits, everything is taken. Otherwise the stage gets a part of what is left in
# proportion to its need, and takes suites from number (commit * k) % n on, k being how many
# suites of the mean cost fit, so that consecutive commits take consecutive shares and a rerun
# takes the same one; a suite that does not fit in what remains of the part is left out.
BEGIN { n = 0 }
{
  name[n] = $1
  cost[n] = margin * (rb * $3 + rt * $2)
  total += cost[n]
  n++
}
END {
  fixed = margin * rb * base
  need = fixed + total
  printf "need %d\n", need
  if (need + later <= left) {
    allowed = left - later
  } else {
    allowed = (need + later > 0) ? left * need / (need + later) : 0
  }
  if (allowed < 0) allowed = 0
  printf "allowed %d\n", allowed
  avail = allowed - fixed
  if (n == 0) {
    printf "uses %d\n", fixed
    exit
  }
  if (need <= allowed) {
    print "first 1"
    for (i = 0; i < n; i++) print "take " name[i]
    printf "uses %d\n", need
    exit
  }
  mean = total / n
  k = (mean > 0 && avail > 0) ? int(avail / mean) : 0
  if (k < 1) k = 1
  if (k > n) k = n
  first = (commit * k) % n
  printf "first %d\n", first + 1
  used = 0
  taken = 0
  for (j = 0; j < n; j++) {
    i = (first + j) % n
    if (avail > 0 && used + cost[i] <= avail) {
      used += cost[i]
      taken++
      print "take " name[i]
    } else {
      print "leave " name[i]
    }
  }
  # Nothing taken, nothing built.
  printf "uses %d\n", taken ? fixed + used : 0
}

# The smallest image the fixtures need: one function that returns.
.text
.globl start
start:
    ret

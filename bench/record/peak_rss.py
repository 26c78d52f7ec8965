"""The peak resident size of a command, for the record benchmarks."""

# Python source for `python3 -c PEAK COMMAND...`: runs COMMAND and reports
# its peak resident size (the largest of the process and the descendants it
# waited for) on stderr as "peak-rss-kb N", exiting with COMMAND's status.
PEAK = (
    "import os,sys\n"
    "pid=os.fork()\n"
    "if pid==0:\n"
    "    os.execvp(sys.argv[1],sys.argv[1:])\n"
    "_,st,ru=os.wait4(pid,0)\n"
    "sys.stderr.write('peak-rss-kb %d\\n'%ru.ru_maxrss)\n"
    "sys.exit(os.waitstatus_to_exitcode(st) & 255)\n"
)

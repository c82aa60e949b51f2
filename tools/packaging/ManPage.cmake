# Writes a program's man page around its own --help text, kept as it is
# printed (no-fill), so the page and the program never disagree.
#   cmake -DPROGRAM=<exe> -DNAME=<name> -DSUMMARY=<one line> -DVERSION=<v>
#         -DOUTPUT=<file.1> -P ManPage.cmake
execute_process(COMMAND ${PROGRAM} --help
  OUTPUT_VARIABLE help RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0 OR help STREQUAL "")
  message(FATAL_ERROR "${PROGRAM} --help failed (${rc}): ${err}")
endif()
# roff: backslashes and minus signs escaped, and no line may start a request.
string(REPLACE "\\" "\\e" help "${help}")
string(REPLACE "-" "\\-" help "${help}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
string(TOUPPER "${NAME}" title)
string(TIMESTAMP date "%Y-%m-%d" UTC)
file(WRITE ${OUTPUT}
  ".TH ${title} 1 \"${date}\" \"${NAME} ${VERSION}\" \"User Commands\"\n"
  ".SH NAME\n"
  "${NAME} \\- ${SUMMARY}\n"
  ".SH DESCRIPTION\n"
  ".nf\n"
  "${help}"
  ".fi\n")

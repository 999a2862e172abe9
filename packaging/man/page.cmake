# Writes velmor(8) from its template: the SERVICES section is what the
# built velmor lists in --help, so the page names what this build runs.
#   cmake -DVELMOR=... -DTEMPLATE=... -DOUT=... -P page.cmake
execute_process(COMMAND ${VELMOR} --man-services OUTPUT_VARIABLE services COMMAND_ERROR_IS_FATAL ANY)
file(READ ${TEMPLATE} page)
string(REPLACE "@SERVICES@\n" "${services}" page "${page}")
file(WRITE ${OUT} "${page}")

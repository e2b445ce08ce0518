# Run by `cmake --install`: writes the desktop entry whose Exec names the
# executable under the prefix being installed to.
# In: QUILLET_ENTRY_IN, QUILLET_ENTRY_OUT, QUILLET_PACKAGE_SUBDIR (relative to
# the prefix), and the install's CMAKE_INSTALL_PREFIX.

set(exec "${CMAKE_INSTALL_PREFIX}/${QUILLET_PACKAGE_SUBDIR}/Quillet")
# Quoted as the Exec key asks of a path that may hold blanks or reserved
# characters, "%" doubled as a field code would be...
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "\"" "\\\"" exec "${exec}")
string(REPLACE "`" "\\`" exec "${exec}")
string(REPLACE "$" "\\$" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(exec "\"${exec}\"")
# ...then every backslash doubled, as in every string value of an entry.
string(REPLACE "\\" "\\\\" exec "${exec}")
# GLib looks the program up by the first word of Exec as written, before it
# turns "%%" back into "%", and refuses an entry whose program it cannot
# find; so a path holding "%" is started through env, which GLib finds and
# which is handed the path with "%%" turned back into "%".
if(exec MATCHES "%")
  set(exec "env ${exec}")
endif()

set(QUILLET_DESKTOP_EXEC "${exec}")
configure_file("${QUILLET_ENTRY_IN}" "${QUILLET_ENTRY_OUT}" @ONLY)

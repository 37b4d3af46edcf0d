# Run by cmake --install: the desktop entry names the program where this
# install puts it, so the entry starts it whether the prefix is on PATH or
# not. Quoted by the Desktop Entry rules when the path needs it.
set(exe "${CMAKE_INSTALL_PREFIX}/bin/velquin-drasso")
if(exe MATCHES "[\n\r\t]")
  message(FATAL_ERROR "a line break or tab in the install prefix: ${CMAKE_INSTALL_PREFIX}")
endif()
if(NOT exe MATCHES "^[A-Za-z0-9/._+-]+$")
  # Inside the quotes ", `, $ and \ take a backslash; the key file's own
  # escape then doubles every backslash.
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exe "${exe}")
  string(REPLACE "\\" "\\\\" exe "${exe}")
  set(exe "\"${exe}\"")
endif()
string(REPLACE "%" "%%" VD_EXEC "${exe}")
configure_file(${VD_ENTRY_IN} ${VD_ENTRY_OUT} @ONLY)

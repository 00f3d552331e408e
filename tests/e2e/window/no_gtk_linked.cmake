# Fails when EXECUTABLE needs a GTK, GDK or WebKit library.
execute_process(COMMAND readelf -d "${EXECUTABLE}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "readelf failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "\\[lib(gtk|gdk|webkit|javascriptcore|soup)[^]]*\\]" linked "${dynamic}")
if(linked)
  message(FATAL_ERROR "${EXECUTABLE} links ${linked}")
endif()

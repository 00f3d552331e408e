# Fails when EXECUTABLE exports a symbol of the C++ runtime or of its unwinder. The executable links
# the runtime in; the modules that window mode loads bind the shared one, and an exported copy would
# take over some of their references (new and delete, exceptions, streams) and leave them the rest.
execute_process(COMMAND nm -D --defined-only "${EXECUTABLE}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "nm failed on ${EXECUTABLE}")
endif()
string(REGEX MATCHALL "[ \t](_Z[^ \t\n]*|__cxa_[^ \t\n]*|__gxx_[^ \t\n]*|_Unwind_[^ \t\n]*|__gcc_[^ \t\n]*)" exported
  "${symbols}")
if(exported)
  list(LENGTH exported count)
  list(SUBLIST exported 0 5 first)
  message(FATAL_ERROR "${EXECUTABLE} exports ${count} C++ or unwinder symbols, such as ${first}")
endif()

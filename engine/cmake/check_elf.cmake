# Fails when an ELF engine image has static constructors: nothing would run them
# in the order the engine expects, and the PE twin could not have them at all.
execute_process(COMMAND ${OBJDUMP} -h ${IMAGE} OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${IMAGE}")
endif()
if(sections MATCHES "\\.(init_array|ctors)[ \t]+0*[1-9a-f]")
  file(REMOVE ${IMAGE})
  message(FATAL_ERROR "${IMAGE} has static constructors")
endif()

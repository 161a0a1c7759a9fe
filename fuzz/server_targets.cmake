# The server's handling of everything a control peer or a test sender can
# send it, and its command line.
if(TARGET server_lib)
  pathecho_fuzz(fuzz_server_options SOURCES fuzz_server_options.cpp LIBS server_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_server_control SOURCES fuzz_server_control.cpp LIBS server_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_server_reflector SOURCES fuzz_server_reflector.cpp LIBS server_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_server_reflection SOURCES fuzz_server_reflection.cpp LIBS server_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_stamp_reflector SOURCES fuzz_stamp_reflector.cpp LIBS server_lib twamp_common fuzz_input)
endif()

# The client's handling of everything a server or the network can send it,
# and its command line.
if(TARGET client_lib)
  pathecho_fuzz(fuzz_client_options SOURCES fuzz_client_options.cpp LIBS client_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_client_control SOURCES fuzz_client_control.cpp LIBS client_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_client_accept SOURCES fuzz_client_accept.cpp LIBS client_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_client_reflection SOURCES fuzz_client_reflection.cpp LIBS client_lib twamp_common fuzz_input)
  pathecho_fuzz(fuzz_client_stamp_reply SOURCES fuzz_client_stamp_reply.cpp LIBS client_lib twamp_common fuzz_input)
endif()

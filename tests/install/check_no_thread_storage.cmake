# Fails when the shared library uses thread-local storage: a TLS segment of its own, or a
# reference to __tls_get_addr (a thread-local variable, whose block glibc allocates at a
# thread's first use and aborts the process when it cannot) or to __cxa_thread_atexit (a
# thread-local with a destructor, whose registration aborts when memory runs out and
# which keeps the library loaded until the thread ends). A call's state lives in its
# CallScope instead.
# Usage: cmake -DLIB=path -DREADELF=readelf -P check_no_thread_storage.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT LIB OR NOT READELF)
  message(FATAL_ERROR "LIB and READELF must be given")
endif()
execute_process(COMMAND ${READELF} -W --program-headers --dyn-syms ${LIB}
                OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "readelf failed on ${LIB}")
endif()
set(failures "")
if(dump MATCHES "\n +TLS ")
  list(APPEND failures "has a TLS segment")
endif()
foreach(symbol __tls_get_addr __cxa_thread_atexit __cxa_thread_atexit_impl)
  if(dump MATCHES " ${symbol}(@|\n)")
    list(APPEND failures "refers to ${symbol}")
  endif()
endforeach()
if(failures)
  list(JOIN failures "; " text)
  message(FATAL_ERROR "${LIB}: ${text}")
endif()
message(STATUS "${LIB}: no thread-local storage")

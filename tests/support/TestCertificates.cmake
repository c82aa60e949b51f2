# Throwaway TLS material for the HTTPS tests, made at configure time into the
# build tree (never committed): a certificate authority only the tests trust,
# a server certificate for DNS:localhost signed by it, and a second authority
# that signed nothing.
function(qeva_make_test_certificates dir)
  if(EXISTS ${dir}/server.pem AND EXISTS ${dir}/other-ca.pem)
    return()
  endif()
  find_program(QEVA_OPENSSL openssl)
  if(NOT QEVA_OPENSSL)
    message(WARNING "openssl not found: the HTTPS tests will be skipped")
    return()
  endif()
  file(MAKE_DIRECTORY ${dir})
  file(WRITE ${dir}/server.ext
    "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
    "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost\n")
  set(steps
    "req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=Qeva-Test-CA -keyout ca.key -out ca.pem"
    "req -x509 -newkey rsa:2048 -nodes -days 3650 -subj /CN=Qeva-Other-CA -keyout other-ca.key -out other-ca.pem"
    "req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
    "x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 3650 -extfile server.ext -out server.pem")
  foreach(step IN LISTS steps)
    separate_arguments(args UNIX_COMMAND "${step}")
    execute_process(COMMAND ${QEVA_OPENSSL} ${args}
      WORKING_DIRECTORY ${dir} RESULT_VARIABLE result OUTPUT_QUIET ERROR_QUIET)
    if(NOT result EQUAL 0)
      message(WARNING "openssl ${step} failed: the HTTPS tests will be skipped")
      file(REMOVE ${dir}/server.pem ${dir}/other-ca.pem)
      return()
    endif()
  endforeach()
endfunction()

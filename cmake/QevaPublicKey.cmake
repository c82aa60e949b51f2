# The launcher's built-in public keys, chosen at configure time.
#
#   QEVA_PUBLIC_KEY       key file, or a list of key files (";"-separated),
#                         each of one of two kinds:
#                         - ECDSA P-256 (what "qeva-publish keygen" makes): a
#                           PEM public key (SubjectPublicKeyInfo, prime256v1);
#                         - RSA: a PEM public key, or a text file with the
#                           lines "exponent=<decimal>" and "modulus=<decimal>"
#                           (what "qeva-publish keygen --kind rsa" writes).
#                           Every modulus must have exactly 4096 bits.
#                         A descriptor verifies when one of the keys verifies
#                         it by its own kind's rule, so that a publisher can
#                         move to a new key while launchers that know only
#                         the old one are in use.
#   QEVA_TEST_PRIVATE_KEY PEM private key(s) matching built-in keys, needed by
#                         the tests (they sign descriptors) when a key is
#                         named: an RSA one is required, a P-256 one is used
#                         when given.
#
# Without QEVA_PUBLIC_KEY two development key pairs (one of each kind) are
# generated once inside the build tree and their public halves are embedded:
# such a build trusts only descriptors signed with those throw-away keys.
# Both kinds, so that the tests can sign with both; the price is that it
# accepts RSA-signed descriptors where it has not yet verified a P-256 one,
# so it is for development only. A build for users names the publisher's
# P-256 key alone.
#
# Results:
#   QEVA_GENERATED_DIR          include directory of QevaPublicKey.h
#   QEVA_TEST_GENERATED_DIR     include directory of QevaTestKey.h (tests only)
#   QEVA_SIGNING_PRIVATE_KEY    PEM private RSA key of an embedded key, if known
#   QEVA_SIGNING_PUBLIC_KEY     the first embedded RSA key's file
#   QEVA_SIGNING_EC_PRIVATE_KEY PEM private P-256 key of an embedded key, if known
#   QEVA_SIGNING_EC_PUBLIC_KEY  the first embedded P-256 key's file, if any

set(QEVA_PUBLIC_KEY "" CACHE STRING "Public key file(s) built into the launcher (P-256 PEM, RSA PEM or exponent/modulus text; a ;-list to trust several); empty: generate development keys")
set(QEVA_TEST_PRIVATE_KEY "" CACHE STRING "PEM private key(s) matching QEVA_PUBLIC_KEY (an RSA one, and a P-256 one if any), used by the tests to sign descriptors")

find_program(QEVA_OPENSSL_EXECUTABLE openssl)

# Converts a hexadecimal digit string to decimal (CMake's integers have 64 bits,
# so the number is kept in limbs of nine decimal digits).
function(_qeva_hex_to_decimal hex out)
  string(LENGTH "${hex}" length)
  math(EXPR pad "(6 - ${length} % 6) % 6")
  string(REPEAT "0" ${pad} zeros)
  set(hex "${zeros}${hex}")
  string(LENGTH "${hex}" length)
  set(limbs 0)
  set(position 0)
  while(position LESS length)
    string(SUBSTRING "${hex}" ${position} 6 chunk)
    math(EXPR carry "0x${chunk}")
    set(next "")
    foreach(limb IN LISTS limbs)
      math(EXPR value "${limb} * 16777216 + ${carry}")
      math(EXPR low "${value} % 1000000000")
      math(EXPR carry "${value} / 1000000000")
      list(APPEND next ${low})
    endforeach()
    while(carry GREATER 0)
      math(EXPR low "${carry} % 1000000000")
      math(EXPR carry "${carry} / 1000000000")
      list(APPEND next ${low})
    endwhile()
    set(limbs "${next}")
    math(EXPR position "${position} + 6")
  endwhile()
  list(REVERSE limbs)
  set(text "")
  set(first TRUE)
  foreach(limb IN LISTS limbs)
    if(first)
      set(text "${limb}")
      set(first FALSE)
    else()
      string(LENGTH "${limb}" digits)
      math(EXPR pad "9 - ${digits}")
      string(REPEAT "0" ${pad} zeros)
      string(APPEND text "${zeros}${limb}")
    endif()
  endforeach()
  if(text MATCHES "^0+([0-9].*)$")
    set(text "${CMAKE_MATCH_1}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# Bit length of a hexadecimal digit string.
function(_qeva_hex_bits hex out)
  string(REGEX REPLACE "^0+" "" hex "${hex}")
  string(LENGTH "${hex}" length)
  if(length EQUAL 0)
    set(${out} 0 PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${hex}" 0 1 top)
  math(EXPR top "0x${top}")
  set(bits 4)
  foreach(limit 8 4 2)
    if(top LESS limit)
      math(EXPR bits "${bits} - 1")
    endif()
  endforeach()
  math(EXPR bits "(${length} - 1) * 4 + ${bits}")
  set(${out} ${bits} PARENT_SCOPE)
endfunction()

function(_qeva_require_openssl why)
  if(NOT QEVA_OPENSSL_EXECUTABLE)
    message(FATAL_ERROR "The openssl command-line program is needed to ${why}.")
  endif()
endfunction()

# Reads the named hexadecimal field ("modulus:", "prime1:", ...) of
# "openssl rsa -text" output.
function(_qeva_rsa_text_field text field out)
  string(REGEX MATCH "(^|\n)${field}:[ \t]*\n(([ \t]+[0-9a-fA-F:]+\n?)+)" match "${text}")
  if(NOT match)
    message(FATAL_ERROR "Could not read \"${field}\" from the RSA key.")
  endif()
  string(REGEX REPLACE "[ \t\n:]" "" hex "${CMAKE_MATCH_2}")
  string(TOUPPER "${hex}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# Reads a PEM key (public or private) into hexadecimal modulus and decimal
# exponent, and for a private key into its CRT parameters.
function(_qeva_read_pem_key file private prefix)
  _qeva_require_openssl("read the key ${file}")
  set(args rsa -in "${file}" -noout -text)
  if(NOT private)
    list(INSERT args 1 -pubin)
  endif()
  execute_process(COMMAND ${QEVA_OPENSSL_EXECUTABLE} ${args}
    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${file} is not a readable RSA ${private} key:\n${error}")
  endif()
  if(private)
    set(fields modulus prime1 prime2 exponent1 exponent2 coefficient)
    set(exponentField publicExponent)
  else()
    set(fields Modulus)
    set(exponentField Exponent)
  endif()
  foreach(field IN LISTS fields)
    _qeva_rsa_text_field("${text}" ${field} hex)
    string(TOLOWER "${field}" name)
    set(${prefix}_${name} "${hex}" PARENT_SCOPE)
  endforeach()
  if(NOT text MATCHES "(^|\n)${exponentField}: ([0-9]+) ")
    message(FATAL_ERROR "Could not read the public exponent of ${file}.")
  endif()
  set(${prefix}_exponent "${CMAKE_MATCH_2}" PARENT_SCOPE)
endfunction()

# Reads a PEM key (public or private) of the P-256 kind: sets <prefix>_point
# (X || Y, 128 hexadecimal digits) and, for a private key, <prefix>_private
# (64 digits). <prefix>_ec is FALSE for a key of another kind.
function(_qeva_read_ec_key file private prefix)
  _qeva_require_openssl("read the key ${file}")
  set(args pkey -in "${file}" -noout -text)
  if(NOT private)
    list(INSERT args 1 -pubin)
  endif()
  execute_process(COMMAND ${QEVA_OPENSSL_EXECUTABLE} ${args}
    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE error)
  set(${prefix}_ec FALSE PARENT_SCOPE)
  if(NOT result EQUAL 0 OR NOT text MATCHES "(^|\n)ASN1 OID: ")
    return()
  endif()
  if(NOT text MATCHES "(^|\n)ASN1 OID: prime256v1")
    message(FATAL_ERROR "${file} is an elliptic-curve key on another curve than P-256 (prime256v1).")
  endif()
  _qeva_rsa_text_field("${text}" pub point)
  if(NOT point MATCHES "^04([0-9A-F]+)$")
    message(FATAL_ERROR "${file}: the public point is not in uncompressed form.")
  endif()
  string(TOLOWER "${CMAKE_MATCH_1}" point)
  string(LENGTH "${point}" length)
  if(NOT length EQUAL 128)
    message(FATAL_ERROR "${file}: the public point has ${length} digits, not 128.")
  endif()
  set(${prefix}_point "${point}" PARENT_SCOPE)
  if(private)
    _qeva_rsa_text_field("${text}" priv scalar)
    string(REGEX REPLACE "^0+" "" scalar "${scalar}")
    string(LENGTH "${scalar}" length)
    math(EXPR pad "64 - ${length}")
    string(REPEAT "0" ${pad} zeros)
    string(TOLOWER "${zeros}${scalar}" scalar)
    set(${prefix}_private "${scalar}" PARENT_SCOPE)
  endif()
  set(${prefix}_ec TRUE PARENT_SCOPE)
endfunction()

# Reads a public key file of any accepted format: for a P-256 key sets
# pointOut (and empties the others), for an RSA key the decimal exponent and
# modulus.
function(_qeva_read_public_key file exponentOut modulusOut pointOut)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "QEVA_PUBLIC_KEY names a file that does not exist: ${file}")
  endif()
  file(READ "${file}" content)
  if(content MATCHES "-----BEGIN PUBLIC KEY")
    _qeva_read_ec_key("${file}" "" ec)
    if(ec_ec)
      set(${exponentOut} "" PARENT_SCOPE)
      set(${modulusOut} "" PARENT_SCOPE)
      set(${pointOut} "${ec_point}" PARENT_SCOPE)
      return()
    endif()
  endif()
  set(${pointOut} "" PARENT_SCOPE)
  if(content MATCHES "-----BEGIN")
    _qeva_read_pem_key("${file}" "" key)
    _qeva_hex_bits("${key_modulus}" bits)
    _qeva_hex_to_decimal("${key_modulus}" modulus)
    set(exponent "${key_exponent}")
  else()
    if(NOT content MATCHES "(^|\n)[ \t]*exponent[ \t]*=[ \t]*([0-9]+)")
      message(FATAL_ERROR "${file} has no line \"exponent=<decimal digits>\".")
    endif()
    set(exponent "${CMAKE_MATCH_2}")
    if(NOT content MATCHES "(^|\n)[ \t]*modulus[ \t]*=[ \t]*([0-9]+)")
      message(FATAL_ERROR "${file} has no line \"modulus=<decimal digits>\".")
    endif()
    set(modulus "${CMAKE_MATCH_2}")
    string(REGEX REPLACE "^0+" "" modulus "${modulus}")
    # Equal-length digit strings compare like numbers: the modulus has 4096
    # bits when it lies between 2^4095 and 2^4096.
    string(REPEAT "0" 1023 zeros)
    _qeva_hex_to_decimal("8${zeros}" low)
    _qeva_hex_to_decimal("10${zeros}" high)
    string(LENGTH "${modulus}" digits)
    string(LENGTH "${low}" lowDigits)
    string(LENGTH "${high}" highDigits)
    set(bits 0)
    if(digits EQUAL lowDigits AND modulus STRGREATER_EQUAL low)
      set(bits 4096)
    elseif(digits EQUAL highDigits AND modulus STRLESS high)
      set(bits 4096)
    endif()
  endif()
  if(NOT bits EQUAL 4096)
    message(FATAL_ERROR "The public key in ${file} is not a 4096-bit RSA key.")
  endif()
  if(exponent STREQUAL "" OR exponent STREQUAL "0")
    message(FATAL_ERROR "The public key in ${file} has no usable exponent.")
  endif()
  set(${exponentOut} "${exponent}" PARENT_SCOPE)
  set(${modulusOut} "${modulus}" PARENT_SCOPE)
endfunction()

set(QEVA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
set(QEVA_TEST_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated-test")
set(_qeva_dev_dir "${CMAKE_BINARY_DIR}/development-key")

# Each built-in key as one initialiser of the generated header's table.
set(_qeva_key_entries "")
set(_qeva_rsa_moduli "")
set(_qeva_ec_points "")
macro(_qeva_add_rsa_entry exponent modulus)
  string(APPEND _qeva_key_entries "    {\"${exponent}\",\n     \"${modulus}\", \"\"},\n")
  list(APPEND _qeva_rsa_moduli "${modulus}")
endmacro()
macro(_qeva_add_ec_entry point)
  string(APPEND _qeva_key_entries "    {\"\", \"\", \"${point}\"},\n")
  list(APPEND _qeva_ec_points "${point}")
endmacro()

set(QEVA_SIGNING_EC_PRIVATE_KEY "")
set(QEVA_SIGNING_EC_PUBLIC_KEY "")
if(QEVA_PUBLIC_KEY)
  set(QEVA_SIGNING_PUBLIC_KEY "")
  foreach(_qeva_key_file IN LISTS QEVA_PUBLIC_KEY)
    _qeva_read_public_key("${_qeva_key_file}" _qeva_key_exponent _qeva_key_modulus _qeva_key_point)
    if(_qeva_key_point)
      _qeva_add_ec_entry("${_qeva_key_point}")
      if(NOT QEVA_SIGNING_EC_PUBLIC_KEY)
        set(QEVA_SIGNING_EC_PUBLIC_KEY "${_qeva_key_file}")
      endif()
      message(STATUS "Built-in public key (ECDSA P-256): ${_qeva_key_file}")
    else()
      _qeva_add_rsa_entry("${_qeva_key_exponent}" "${_qeva_key_modulus}")
      if(NOT QEVA_SIGNING_PUBLIC_KEY)
        set(QEVA_SIGNING_PUBLIC_KEY "${_qeva_key_file}")
      endif()
      message(STATUS "Built-in public key (RSA): ${_qeva_key_file}")
    endif()
  endforeach()
  string(REPLACE ";" ", " _qeva_key_origin "${QEVA_PUBLIC_KEY}")
  # The tests' private keys, each matched to a built-in key of its kind.
  set(QEVA_SIGNING_PRIVATE_KEY "")
  foreach(_qeva_private IN LISTS QEVA_TEST_PRIVATE_KEY)
    _qeva_read_ec_key("${_qeva_private}" private _qeva_try)
    if(_qeva_try_ec)
      if(NOT _qeva_try_point IN_LIST _qeva_ec_points)
        message(FATAL_ERROR "QEVA_TEST_PRIVATE_KEY ${_qeva_private} belongs to no built-in key.")
      endif()
      set(QEVA_SIGNING_EC_PRIVATE_KEY "${_qeva_private}")
    else()
      set(QEVA_SIGNING_PRIVATE_KEY "${_qeva_private}")
    endif()
  endforeach()
  if(QEVA_BUILD_TESTS AND NOT QEVA_SIGNING_PRIVATE_KEY)
    message(FATAL_ERROR
      "The tests sign descriptors and need the private half of an RSA key among QEVA_PUBLIC_KEY: "
      "set QEVA_TEST_PRIVATE_KEY, or configure with -DQEVA_BUILD_TESTS=OFF.")
  endif()
else()
  set(QEVA_SIGNING_PRIVATE_KEY "${_qeva_dev_dir}/qeva-dev-private.pem")
  set(QEVA_SIGNING_PUBLIC_KEY "${_qeva_dev_dir}/qeva-dev-public.txt")
  set(QEVA_SIGNING_EC_PRIVATE_KEY "${_qeva_dev_dir}/qeva-dev-ec-private.pem")
  set(QEVA_SIGNING_EC_PUBLIC_KEY "${_qeva_dev_dir}/qeva-dev-ec-public.pem")
  set(_qeva_key_origin "development keys generated in the build tree")
  if(NOT EXISTS "${QEVA_SIGNING_PRIVATE_KEY}" OR NOT EXISTS "${QEVA_SIGNING_EC_PRIVATE_KEY}")
    _qeva_require_openssl("generate the development keys (or set QEVA_PUBLIC_KEY)")
    file(MAKE_DIRECTORY "${_qeva_dev_dir}")
  endif()
  foreach(_qeva_kind rsa ec)
    if(_qeva_kind STREQUAL "rsa")
      set(_qeva_file "${QEVA_SIGNING_PRIVATE_KEY}")
      set(_qeva_args genrsa -out "${QEVA_SIGNING_PRIVATE_KEY}.tmp" 4096)
    else()
      set(_qeva_file "${QEVA_SIGNING_EC_PRIVATE_KEY}")
      set(_qeva_args genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256
        -out "${QEVA_SIGNING_EC_PRIVATE_KEY}.tmp")
    endif()
    if(NOT EXISTS "${_qeva_file}")
      execute_process(COMMAND ${QEVA_OPENSSL_EXECUTABLE} ${_qeva_args}
        RESULT_VARIABLE _qeva_result ERROR_VARIABLE _qeva_error)
      if(NOT _qeva_result EQUAL 0)
        message(FATAL_ERROR "Generating the development key failed:\n${_qeva_error}")
      endif()
      file(CHMOD "${_qeva_file}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
      file(RENAME "${_qeva_file}.tmp" "${_qeva_file}")
    endif()
  endforeach()
  _qeva_read_pem_key("${QEVA_SIGNING_PRIVATE_KEY}" private _qeva_dev)
  _qeva_hex_to_decimal("${_qeva_dev_modulus}" _qeva_dev_modulus_decimal)
  file(WRITE "${QEVA_SIGNING_PUBLIC_KEY}.tmp"
    "# Development key of this build tree only.\nexponent=${_qeva_dev_exponent}\nmodulus=${_qeva_dev_modulus_decimal}\n")
  file(COPY_FILE "${QEVA_SIGNING_PUBLIC_KEY}.tmp" "${QEVA_SIGNING_PUBLIC_KEY}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QEVA_SIGNING_PUBLIC_KEY}.tmp")
  execute_process(
    COMMAND ${QEVA_OPENSSL_EXECUTABLE} pkey -in "${QEVA_SIGNING_EC_PRIVATE_KEY}" -pubout
      -out "${QEVA_SIGNING_EC_PUBLIC_KEY}.tmp"
    RESULT_VARIABLE _qeva_result ERROR_VARIABLE _qeva_error)
  if(NOT _qeva_result EQUAL 0)
    message(FATAL_ERROR "Writing the development key's public half failed:\n${_qeva_error}")
  endif()
  file(COPY_FILE "${QEVA_SIGNING_EC_PUBLIC_KEY}.tmp" "${QEVA_SIGNING_EC_PUBLIC_KEY}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QEVA_SIGNING_EC_PUBLIC_KEY}.tmp")
  _qeva_read_ec_key("${QEVA_SIGNING_EC_PUBLIC_KEY}" "" _qeva_dev_ec)
  message(WARNING
    "\n*** DEVELOPMENT KEYS ***\n"
    "No QEVA_PUBLIC_KEY is set: this build trusts only descriptors signed with the\n"
    "throw-away keys generated in ${_qeva_dev_dir}.\n"
    "Do not ship it. Set -DQEVA_PUBLIC_KEY=<key file> for a real build.\n")
  _qeva_add_rsa_entry("${_qeva_dev_exponent}" "${_qeva_dev_modulus_decimal}")
  _qeva_add_ec_entry("${_qeva_dev_ec_point}")
endif()

file(CONFIGURE OUTPUT "${QEVA_GENERATED_DIR}/QevaPublicKey.h" CONTENT
"#pragma once

// Generated at configure time from ${_qeva_key_origin}; do not edit.
namespace qeva::builtin_key {
// An RSA key has its exponent and modulus (decimal) and no point; a P-256
// key has only its public point X || Y (hexadecimal).
struct TKeyText {
    const char* Exponent;
    const char* Modulus;
    const char* EcPoint;
};
// Every key a descriptor may be signed with; the first is the current one.
inline constexpr TKeyText Keys[] = {
${_qeva_key_entries}};
}  // namespace qeva::builtin_key
")

# The tests sign with the private halves: RSA with the launcher's own big
# numbers and the CRT parameters (fast enough in sanitizer builds), P-256
# with the platform's cryptography.
if(QEVA_BUILD_TESTS)
  _qeva_read_pem_key("${QEVA_SIGNING_PRIVATE_KEY}" private _qeva_test)
  _qeva_hex_to_decimal("${_qeva_test_modulus}" _qeva_test_modulus_decimal)
  if(NOT _qeva_test_modulus_decimal IN_LIST _qeva_rsa_moduli)
    message(FATAL_ERROR "QEVA_TEST_PRIVATE_KEY does not belong to QEVA_PUBLIC_KEY.")
  endif()
  set(_qeva_test_ec_private "")
  set(_qeva_test_ec_point "")
  if(QEVA_SIGNING_EC_PRIVATE_KEY)
    _qeva_read_ec_key("${QEVA_SIGNING_EC_PRIVATE_KEY}" private _qeva_test_ec)
    set(_qeva_test_ec_private "${_qeva_test_ec_private}")
    set(_qeva_test_ec_point "${_qeva_test_ec_point}")
  endif()
  file(CONFIGURE OUTPUT "${QEVA_TEST_GENERATED_DIR}/QevaTestKey.h" CONTENT
"#pragma once

// Generated at configure time: the private halves of built-in keys, for the
// tests only. Hexadecimal; the P-256 texts are empty when no such key is
// built in with its private half known.
namespace qeva::test_key {
inline constexpr char Prime1[] = \"${_qeva_test_prime1}\";
inline constexpr char Prime2[] = \"${_qeva_test_prime2}\";
inline constexpr char Exponent1[] = \"${_qeva_test_exponent1}\";
inline constexpr char Exponent2[] = \"${_qeva_test_exponent2}\";
inline constexpr char Coefficient[] = \"${_qeva_test_coefficient}\";
inline constexpr char EcPrivate[] = \"${_qeva_test_ec_private}\";
inline constexpr char EcPoint[] = \"${_qeva_test_ec_point}\";
}  // namespace qeva::test_key
")
endif()

# The launcher's built-in RSA public key, chosen at configure time.
#
#   QEVA_PUBLIC_KEY       key file, or a list of key files (";"-separated):
#                         each either a PEM public key, or a text file with
#                         the lines "exponent=<decimal>" and
#                         "modulus=<decimal>" (what "qeva-publish keygen"
#                         writes). Every modulus must have exactly 4096 bits.
#                         A descriptor verifies when one of the keys verifies
#                         it, so that a publisher can move to a new key while
#                         launchers that know only the old one are in use.
#   QEVA_TEST_PRIVATE_KEY PEM private key matching the first QEVA_PUBLIC_KEY,
#                         needed by the tests (they sign descriptors) when a
#                         key is named.
#
# Without QEVA_PUBLIC_KEY a development key pair is generated once inside the
# build tree and its public half is embedded: such a build trusts only
# descriptors signed with that throw-away key.
#
# Results:
#   QEVA_GENERATED_DIR          include directory of QevaPublicKey.h
#   QEVA_TEST_GENERATED_DIR     include directory of QevaTestKey.h (tests only)
#   QEVA_SIGNING_PRIVATE_KEY    PEM private key of the embedded key, if known
#   QEVA_SIGNING_PUBLIC_KEY     the first embedded key's file

set(QEVA_PUBLIC_KEY "" CACHE STRING "Public key file(s) built into the launcher (PEM or exponent/modulus text; a ;-list to trust several); empty: generate a development key")
set(QEVA_TEST_PRIVATE_KEY "" CACHE FILEPATH "PEM private key matching QEVA_PUBLIC_KEY, used by the tests to sign descriptors")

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

# Reads a public key file of either format into decimal exponent and modulus.
function(_qeva_read_public_key file exponentOut modulusOut)
  if(NOT EXISTS "${file}")
    message(FATAL_ERROR "QEVA_PUBLIC_KEY names a file that does not exist: ${file}")
  endif()
  file(READ "${file}" content)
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
if(QEVA_PUBLIC_KEY)
  foreach(_qeva_key_file IN LISTS QEVA_PUBLIC_KEY)
    _qeva_read_public_key("${_qeva_key_file}" _qeva_key_exponent _qeva_key_modulus)
    string(APPEND _qeva_key_entries "    {\"${_qeva_key_exponent}\",\n     \"${_qeva_key_modulus}\"},\n")
    if(NOT DEFINED _qeva_modulus)
      set(_qeva_exponent "${_qeva_key_exponent}")
      set(_qeva_modulus "${_qeva_key_modulus}")
    endif()
    message(STATUS "Built-in public key: ${_qeva_key_file}")
  endforeach()
  list(GET QEVA_PUBLIC_KEY 0 QEVA_SIGNING_PUBLIC_KEY)
  set(QEVA_SIGNING_PRIVATE_KEY "${QEVA_TEST_PRIVATE_KEY}")
  string(REPLACE ";" ", " _qeva_key_origin "${QEVA_PUBLIC_KEY}")
  if(QEVA_BUILD_TESTS AND NOT QEVA_TEST_PRIVATE_KEY)
    message(FATAL_ERROR
      "The tests sign descriptors and need the private half of QEVA_PUBLIC_KEY: "
      "set QEVA_TEST_PRIVATE_KEY, or configure with -DQEVA_BUILD_TESTS=OFF.")
  endif()
else()
  set(QEVA_SIGNING_PRIVATE_KEY "${_qeva_dev_dir}/qeva-dev-private.pem")
  set(QEVA_SIGNING_PUBLIC_KEY "${_qeva_dev_dir}/qeva-dev-public.txt")
  set(_qeva_key_origin "a development key generated in the build tree")
  if(NOT EXISTS "${QEVA_SIGNING_PRIVATE_KEY}")
    _qeva_require_openssl("generate the development key (or set QEVA_PUBLIC_KEY)")
    file(MAKE_DIRECTORY "${_qeva_dev_dir}")
    execute_process(
      COMMAND ${QEVA_OPENSSL_EXECUTABLE} genrsa -out "${QEVA_SIGNING_PRIVATE_KEY}.tmp" 4096
      RESULT_VARIABLE _qeva_result ERROR_VARIABLE _qeva_error)
    if(NOT _qeva_result EQUAL 0)
      message(FATAL_ERROR "Generating the development key failed:\n${_qeva_error}")
    endif()
    file(CHMOD "${QEVA_SIGNING_PRIVATE_KEY}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(RENAME "${QEVA_SIGNING_PRIVATE_KEY}.tmp" "${QEVA_SIGNING_PRIVATE_KEY}")
  endif()
  _qeva_read_pem_key("${QEVA_SIGNING_PRIVATE_KEY}" private _qeva_dev)
  _qeva_hex_to_decimal("${_qeva_dev_modulus}" _qeva_modulus)
  set(_qeva_exponent "${_qeva_dev_exponent}")
  file(WRITE "${QEVA_SIGNING_PUBLIC_KEY}.tmp"
    "# Development key of this build tree only.\nexponent=${_qeva_exponent}\nmodulus=${_qeva_modulus}\n")
  file(COPY_FILE "${QEVA_SIGNING_PUBLIC_KEY}.tmp" "${QEVA_SIGNING_PUBLIC_KEY}" ONLY_IF_DIFFERENT)
  file(REMOVE "${QEVA_SIGNING_PUBLIC_KEY}.tmp")
  message(WARNING
    "\n*** DEVELOPMENT KEY ***\n"
    "No QEVA_PUBLIC_KEY is set: this build trusts only descriptors signed with the\n"
    "throw-away key generated in ${_qeva_dev_dir}.\n"
    "Do not ship it. Set -DQEVA_PUBLIC_KEY=<key file> for a real build.\n")
  set(_qeva_key_entries "    {\"${_qeva_exponent}\",\n     \"${_qeva_modulus}\"},\n")
endif()

file(CONFIGURE OUTPUT "${QEVA_GENERATED_DIR}/QevaPublicKey.h" CONTENT
"#pragma once

// Generated at configure time from ${_qeva_key_origin}; do not edit.
namespace qeva::builtin_key {
struct TKeyText {
    const char* Exponent;
    const char* Modulus;
};
// Every key a descriptor may be signed with; the first is the current one.
inline constexpr TKeyText Keys[] = {
${_qeva_key_entries}};
}  // namespace qeva::builtin_key
")

# The tests sign with the private half, using the launcher's own big numbers
# and the CRT parameters (fast enough in sanitizer builds).
if(QEVA_BUILD_TESTS)
  _qeva_read_pem_key("${QEVA_SIGNING_PRIVATE_KEY}" private _qeva_test)
  _qeva_hex_to_decimal("${_qeva_test_modulus}" _qeva_test_modulus_decimal)
  if(NOT _qeva_test_modulus_decimal STREQUAL _qeva_modulus)
    message(FATAL_ERROR "QEVA_TEST_PRIVATE_KEY does not belong to QEVA_PUBLIC_KEY.")
  endif()
  file(CONFIGURE OUTPUT "${QEVA_TEST_GENERATED_DIR}/QevaTestKey.h" CONTENT
"#pragma once

// Generated at configure time: the private half of the built-in key, for the
// tests only. Hexadecimal.
namespace qeva::test_key {
inline constexpr char Prime1[] = \"${_qeva_test_prime1}\";
inline constexpr char Prime2[] = \"${_qeva_test_prime2}\";
inline constexpr char Exponent1[] = \"${_qeva_test_exponent1}\";
inline constexpr char Exponent2[] = \"${_qeva_test_exponent2}\";
inline constexpr char Coefficient[] = \"${_qeva_test_coefficient}\";
}  // namespace qeva::test_key
")
endif()

# Keeps each layer from including the system libraries it must not use. Asio, OpenSSL and ICU sit
# in the system's own include directories, where no include path of ours can hide them; Qt is
# hidden already but listed here too, so that the rule reads whole in one place.
#   cmake -DROOT=<tree> -P check_system_includes.cmake
cmake_minimum_required(VERSION 3.25)

set(network "asio|asio\\.hpp|openssl/.*|sys/socket\\.h|netinet/.*|arpa/.*")
set(qt "Q[A-Za-z]+|qnamespace\\.h|qt.*/.*")
set(icu "unicode/.*")

# folder|the headers it must not include (a regular expression over the name between <>)
set(rules
  "core|${network}|${qt}|${icu}"
  "records|${network}|${qt}|${icu}"
  "session|${qt}"
  "gui|${network}|${icu}"
  "host|${network}|${icu}"
  "client|${network}|${icu}")

set(violations 0)
foreach(rule IN LISTS rules)
  string(FIND "${rule}" "|" bar)
  string(SUBSTRING "${rule}" 0 ${bar} folder)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${rule}" ${start} -1 forbidden)
  file(GLOB_RECURSE files RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(file IN LISTS files)
    file(STRINGS ${ROOT}/${file} lines)
    set(number 0)
    foreach(line IN LISTS lines)
      math(EXPR number "${number} + 1")
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        set(header "${CMAKE_MATCH_1}")
        if(header MATCHES "^(${forbidden})$")
          message("${file}:${number}: <${header}> is not for ${folder}/")
          math(EXPR violations "${violations} + 1")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations GREATER 0)
  message(FATAL_ERROR "${violations} forbidden system includes")
endif()
message("no forbidden system include under ${ROOT}")

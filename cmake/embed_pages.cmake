# Embeds page files into a C++ unit, each compressed with Brotli beside its decoded size.
#
# vesk_embed_pages(<output.cpp> FUNCTION <name> FILES <key>=<path>...
#                  [SCRIPTS <key>...] [APPEND_SCRIPTS <key>...])
#
# FUNCTION   the C++ function `const vesk::shell::PageTable& <name>()` the unit defines.
# FILES      served path (no leading "/") and the file behind it.
# SCRIPTS    scripts admitted by a SHA-256 hash source; every HTML file gets a matching
#            integrity attribute on the script tag that loads one, because the web view
#            refuses a hash-admitted external script without it.
# APPEND_SCRIPTS  scripts (also hashed) added as tags before </body> of index.html.
# Every file must exist: a page without its index.html would be a blank window.
#
# Run with -P, the same file writes the unit from the manifest the function leaves behind.

if(NOT CMAKE_SCRIPT_MODE_FILE)

set(VESK_EMBED_PAGES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})
find_program(VESK_BROTLI brotli REQUIRED)

function(vesk_embed_pages output)
  cmake_parse_arguments(PARSE_ARGV 1 EMBED "" "FUNCTION" "FILES;SCRIPTS;APPEND_SCRIPTS")
  if(NOT EMBED_FUNCTION)
    message(FATAL_ERROR "vesk_embed_pages: FUNCTION is required")
  endif()
  set(entries)
  set(keys)
  set(depends)
  foreach(entry IN LISTS EMBED_FILES)
    if(NOT entry MATCHES "^([^=]+)=(.+)$")
      message(FATAL_ERROR "vesk_embed_pages: expected key=path, got ${entry}")
    endif()
    set(key ${CMAKE_MATCH_1})
    set(path ${CMAKE_MATCH_2})
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "Page file ${path} does not exist")
    endif()
    list(APPEND entries "${key}=${path}")
    list(APPEND keys ${key})
    list(APPEND depends ${path})
  endforeach()
  foreach(key IN LISTS EMBED_SCRIPTS EMBED_APPEND_SCRIPTS)
    if(NOT key IN_LIST keys)
      message(FATAL_ERROR "vesk_embed_pages: the script ${key} is not among the files")
    endif()
  endforeach()
  set(scripts ${EMBED_SCRIPTS} ${EMBED_APPEND_SCRIPTS})
  set(appended ${EMBED_APPEND_SCRIPTS})

  set(manifest ${output}.manifest.cmake)
  set(text "set(EMBED_FUNCTION [==[${EMBED_FUNCTION}]==])\n")
  string(APPEND text "set(EMBED_ENTRIES [==[${entries}]==])\n")
  string(APPEND text "set(EMBED_SCRIPTS [==[${scripts}]==])\n")
  string(APPEND text "set(EMBED_APPEND [==[${appended}]==])\n")
  string(APPEND text "set(EMBED_BROTLI [==[${VESK_BROTLI}]==])\n")
  file(CONFIGURE OUTPUT ${manifest} CONTENT "${text}" @ONLY)

  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DMANIFEST=${manifest} -DOUTPUT=${output}
            -P ${VESK_EMBED_PAGES_SCRIPT}
    DEPENDS ${depends} ${manifest} ${VESK_EMBED_PAGES_SCRIPT}
    COMMENT "Embedding page files for ${EMBED_FUNCTION}"
    VERBATIM)
  # Generated: VESK_WERROR holds the project's own code only.
  set_source_files_properties(${output} PROPERTIES COMPILE_OPTIONS -Wno-error)
endfunction()

else()

# --- script mode -------------------------------------------------------------------------

include(${MANIFEST})

# Standard Base64 of the bytes given as hex digits.
function(hex_to_base64 hex out)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(LENGTH "${hex}" hex_length)
  math(EXPR byte_count "${hex_length} / 2")
  set(result "")
  set(i 0)
  while(i LESS byte_count)
    math(EXPR remaining "${byte_count} - ${i}")
    set(group 0)
    foreach(k 0 1 2)
      math(EXPR index "${i} + ${k}")
      if(index LESS byte_count)
        math(EXPR offset "${index} * 2")
        string(SUBSTRING "${hex}" ${offset} 2 digits)
        math(EXPR byte "0x${digits}")
      else()
        set(byte 0)
      endif()
      math(EXPR group "(${group} << 8) | ${byte}")
    endforeach()
    foreach(shift 18 12 6 0)
      math(EXPR sextet "(${group} >> ${shift}) & 63")
      string(SUBSTRING "${alphabet}" ${sextet} 1 letter)
      string(APPEND result "${letter}")
    endforeach()
    if(remaining EQUAL 1)
      string(REGEX REPLACE "..$" "==" result "${result}")
    elseif(remaining EQUAL 2)
      string(REGEX REPLACE ".$" "=" result "${result}")
    endif()
    math(EXPR i "${i} + 3")
  endwhile()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()

function(regex_escape text out)
  string(REGEX REPLACE "([][.*+?^$()|{}\\\\])" "\\\\\\1" escaped "${text}")
  set(${out} "${escaped}" PARENT_SCOPE)
endfunction()

get_filename_component(work ${OUTPUT} DIRECTORY)
get_filename_component(stem ${OUTPUT} NAME_WE)
set(work ${work}/${stem}.files)
file(REMOVE_RECURSE ${work})
file(MAKE_DIRECTORY ${work})

set(paths)
foreach(entry IN LISTS EMBED_ENTRIES)
  string(REGEX MATCH "^([^=]+)=(.+)$" _ "${entry}")
  set(path_of_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
  list(APPEND paths ${CMAKE_MATCH_1})
endforeach()

set(hash_sources)
foreach(key IN LISTS EMBED_SCRIPTS)
  file(SHA256 ${path_of_${key}} hex)
  hex_to_base64(${hex} b64)
  set(integrity_of_${key} "sha256-${b64}")
  list(APPEND hash_sources "sha256-${b64}")
endforeach()

# HTML files: the appended script tags, then integrity attributes on every hashed script tag.
foreach(key IN LISTS paths)
  if(NOT key MATCHES "\\.html?$")
    continue()
  endif()
  file(READ ${path_of_${key}} html)
  if(key STREQUAL "index.html" AND EMBED_APPEND)
    set(tags "")
    foreach(script IN LISTS EMBED_APPEND)
      string(APPEND tags "<script src=\"${script}\"></script>\n")
    endforeach()
    string(FIND "${html}" "</body>" at REVERSE)
    if(at LESS 0)
      message(FATAL_ERROR "${path_of_${key}} has no </body> to add scripts before")
    endif()
    string(SUBSTRING "${html}" 0 ${at} head)
    string(SUBSTRING "${html}" ${at} -1 tail)
    set(html "${head}${tags}${tail}")
  endif()
  string(REGEX MATCHALL "<script[^>]*>" script_tags "${html}")
  foreach(script IN LISTS EMBED_SCRIPTS)
    regex_escape(${script} pattern)
    set(found FALSE)
    foreach(tag IN LISTS script_tags)
      if(tag MATCHES "[ \t\r\n]src=[\"']?(\\./|/)?${pattern}[\"' \t\r\n>]")
        if(tag MATCHES "[ \t\r\n]integrity=")
          message(FATAL_ERROR "${path_of_${key}}: the tag of ${script} already has an integrity attribute")
        endif()
        string(REGEX REPLACE "^<script" "<script integrity=\"${integrity_of_${script}}\"" new_tag "${tag}")
        string(REPLACE "${tag}" "${new_tag}" html "${html}")
        set(found TRUE)
      endif()
    endforeach()
    if(key STREQUAL "index.html" AND NOT found)
      message(FATAL_ERROR "${path_of_${key}} has no script tag that loads ${script}")
    endif()
  endforeach()
  set(rewritten ${work}/${key})
  get_filename_component(rewritten_dir ${rewritten} DIRECTORY)
  file(MAKE_DIRECTORY ${rewritten_dir})
  file(WRITE ${rewritten} "${html}")
  set(path_of_${key} ${rewritten})
endforeach()

set(arrays "")
set(rows "")
set(n 0)
foreach(key IN LISTS paths)
  set(source ${path_of_${key}})
  set(compressed ${work}/${n}.br)
  execute_process(COMMAND ${EMBED_BROTLI} --best --force --output=${compressed} ${source}
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "brotli failed on ${source}")
  endif()
  file(SIZE ${source} decoded_size)
  file(READ ${compressed} hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char file_${n}[] = {${bytes}};\n")
  string(APPEND rows "    {\"${key}\", file_${n}, ${decoded_size}ULL},\n")
  math(EXPR n "${n} + 1")
endforeach()

set(hash_rows "")
foreach(source IN LISTS hash_sources)
  string(APPEND hash_rows "    \"${source}\",\n")
endforeach()
if(n EQUAL 0)
  set(files_decl "const std::span<const vesk::shell::PageFile> files{};")
else()
  set(files_decl "const vesk::shell::PageFile files[] = {\n${rows}};")
endif()
if(hash_rows STREQUAL "")
  set(hashes_decl "const std::span<const std::string_view> hash_sources{};")
else()
  set(hashes_decl "const std::string_view hash_sources[] = {\n${hash_rows}};")
endif()

set(unit "// Generated by embed_pages.cmake; do not edit.
#include \"shell/page_files.hpp\"

namespace {

${arrays}
${files_decl}

${hashes_decl}

}  // namespace

namespace vesk::shell {

const PageTable& ${EMBED_FUNCTION}() {
  static const PageTable table{files, hash_sources};
  return table;
}

}  // namespace vesk::shell
")
file(WRITE ${OUTPUT} "${unit}")

endif()

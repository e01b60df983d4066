# Turns a folder of built front-end files into a sorted table of embedded files: an assembler file that pulls each
# file's bytes in with .incbin, and a C++ file with one entry per file (path, times, SHA-256, content).
#
# cmake -DDIR=<folder> -DNAME=<function> -DOUT_CPP=<file.cpp> -DOUT_ASM=<file.s> -P embed_files.cmake
#
# The entries are sorted by path in byte order, so the lookup can search them. Each output is replaced only when
# its text changes; the assembler text names every file's digest, so a changed file changes it even when its
# name stays (the assembler's own dependency tracking does not see .incbin files).
cmake_minimum_required(VERSION 3.25)

foreach(v DIR NAME OUT_CPP OUT_ASM)
  if(NOT DEFINED ${v})
    message(FATAL_ERROR "embed_files.cmake: -D${v}=… is missing")
  endif()
endforeach()
if(NOT IS_DIRECTORY "${DIR}")
  message(FATAL_ERROR "embed_files.cmake: no folder ${DIR}")
endif()
if(NOT NAME MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
  message(FATAL_ERROR "embed_files.cmake: ${NAME} is no C++ name")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${DIR}" "${DIR}/*")
# list(SORT) compares as std::string does: byte by byte, unsigned.
list(SORT files)

set(asm "# Generated from ${DIR} by embed_files.cmake; do not edit.\n")
string(APPEND asm "\t.section .rodata.${NAME},\"a\",@progbits\n")
set(decls "")
set(rows "")
set(index 0)
foreach(rel IN LISTS files)
  set(abs "${DIR}/${rel}")
  file(SHA256 "${abs}" hex)
  file(SIZE "${abs}" size)
  file(TIMESTAMP "${abs}" mtime "%s" UTC)
  set(sym "orvek_embedded_${NAME}_${index}")

  # The assembler's string: backslash and quote escaped.
  string(REPLACE "\\" "\\\\" asm_path "${abs}")
  string(REPLACE "\"" "\\\"" asm_path "${asm_path}")
  string(APPEND asm "\t.globl ${sym}\n\t.hidden ${sym}\n\t.type ${sym}, @object\n\t.balign 16\n"
                    "${sym}:\n\t.incbin \"${asm_path}\"  # sha256 ${hex}\n\t.size ${sym}, ${size}\n")

  # The path as a C++ literal: plain when it is plain, else every byte escaped.
  if(rel MATCHES "^[-A-Za-z0-9._/+@~ ]*$")
    set(cpp_path "\"${rel}\"")
  else()
    string(HEX "${rel}" rel_hex)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" rel_hex "${rel_hex}")
    set(cpp_path "\"${rel_hex}\"")
  endif()
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," digest "${hex}")
  string(REGEX REPLACE ",$" "" digest "${digest}")

  string(APPEND decls "extern const char ${sym}[];\n")
  string(APPEND rows "    {${cpp_path}, ${mtime}, ${mtime},\n     {${digest}},\n     {${sym}, ${size}}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(APPEND asm "\t.section .note.GNU-stack,\"\",@progbits\n")

set(cpp "// Generated from ${DIR} by embed_files.cmake; do not edit.\n#include \"web/ui/embedded.h\"\n\n")
if(index GREATER 0)
  string(APPEND cpp "extern \"C\" {\n${decls}}\n\nnamespace {\n"
                    "constexpr orvek::web::ui::EmbeddedAsset kEntries[] = {\n${rows}};\n}  // namespace\n\n"
                    "namespace orvek::web::ui {\n"
                    "std::span<const EmbeddedAsset> ${NAME}() { return kEntries; }\n"
                    "}  // namespace orvek::web::ui\n")
else()
  string(APPEND cpp "namespace orvek::web::ui {\n"
                    "std::span<const EmbeddedAsset> ${NAME}() { return {}; }\n"
                    "}  // namespace orvek::web::ui\n")
endif()

foreach(kind cpp asm)
  string(TOUPPER "${kind}" upper)
  set(out "${OUT_${upper}}")
  file(WRITE "${out}.new" "${${kind}}")
  file(COPY_FILE "${out}.new" "${out}" ONLY_IF_DIFFERENT)
  file(REMOVE "${out}.new")
endforeach()

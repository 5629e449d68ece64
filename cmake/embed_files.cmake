# cmake -DBASE=<folder> -DOUT=<file.cpp> -P embed_files.cmake
# Writes OUT, a C++ source that defines tolvar::gateway::chatPageFiles(): every file under BASE
# with its path relative to BASE and its bytes. Run at build time, whenever a file of BASE
# changes or the list of files does (see the top-level CMakeLists).
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${BASE} ${BASE}/*)
list(SORT files)
set(arrays "")
set(entries "")
set(i 0)
foreach(rel IN LISTS files)
  if(rel MATCHES "[\"\\\\]")
    message(FATAL_ERROR "embed_files: a file name that cannot be embedded: ${rel}")
  endif()
  file(READ ${BASE}/${rel} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  if(size EQUAL 0)
    set(bytes "0x00,")
  else()
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  endif()
  string(APPEND arrays "const unsigned char file${i}[] = {${bytes}};\n")
  string(APPEND entries "        {\"${rel}\", {reinterpret_cast<const char*>(file${i}), ${size}}},\n")
  math(EXPR i "${i} + 1")
endforeach()
if(i EQUAL 0)
  message(FATAL_ERROR "embed_files: nothing to embed in ${BASE}")
endif()
set(text "// Generated from ${BASE} by cmake/embed_files.cmake. Do not edit.
#include \"app/gateway/chat_page.hpp\"

namespace tolvar::gateway {
namespace {
${arrays}}  // namespace

std::span<const EmbeddedFile> chatPageFiles() {
    static const EmbeddedFile files[] = {
${entries}    };
    return files;
}

}  // namespace tolvar::gateway
")
file(WRITE ${OUT} "${text}")

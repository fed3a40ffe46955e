# Writes OUT, keys.js, from the key folder KEYS laid out as the tools read
# one (trust/trust_store.h): the text of every .pub file, in name order, as
# the array CORVANE_TRUSTED_KEYS, and the text of its revocation list
# `revoked` as CORVANE_REVOKED_KEYS (null when it has none; none of either
# when KEYS is empty). The page hands them to the module, which reads them
# as the tools do: a key the list names is never trusted, and a text that is
# no key or no list makes every file refused. Here an entry that is not a
# regular file, or is too long to be one, stops the build: the page would
# trust other keys than its folder says.
# FEED_ROOT, when given, is the feed's first trusted root (a root.json): its
# bytes as CORVANE_FEED_ROOT, one character each (null without one: the page
# then offers no feed).
#   cmake -DKEYS=FOLDER [-DFEED_ROOT=root.json] -DOUT=keys.js -P keys.cmake

# text_of(PATH MAX VAR): the file's bytes as a JavaScript string's text:
# printable ASCII as it is, every other byte (the line's end, a CR from
# another system) escaped, so that the module reads the text the file holds.
function(text_of path max var)
  if(IS_SYMLINK ${path} OR IS_DIRECTORY ${path})
    message(FATAL_ERROR "keys.js: ${path}: not a regular file (a link or a folder is not followed)")
  endif()
  file(SIZE ${path} size)
  if(size GREATER max)
    message(FATAL_ERROR "keys.js: ${path}: ${size} bytes, longer than ${max}")
  endif()
  file(READ ${path} hex HEX)
  string(LENGTH "${hex}" digits)
  set(text "")
  set(at 0)
  while(at LESS digits)
    string(SUBSTRING "${hex}" ${at} 2 byte)
    math(EXPR code "0x${byte}")
    if(code GREATER_EQUAL 32 AND code LESS 127 AND NOT code EQUAL 34 AND NOT code EQUAL 92 AND NOT code EQUAL 59)
      string(ASCII ${code} char)
      string(APPEND text "${char}")
    else()
      string(APPEND text "\\x${byte}")
    endif()
    math(EXPR at "${at} + 2")
  endwhile()
  set(${var} "${text}" PARENT_SCOPE)
endfunction()

set(entries)
set(names)
set(revoked null)
if(KEYS)
  file(GLOB pubs LIST_DIRECTORIES true ${KEYS}/*.pub)
  list(SORT pubs)
  foreach(pub IN LISTS pubs)
    # A key's text, as trust/key_file.h bounds it.
    text_of(${pub} 256 text)
    get_filename_component(name ${pub} NAME)
    list(APPEND entries "  \"${text}\"")
    list(APPEND names ${name})
  endforeach()
  if(EXISTS ${KEYS}/revoked OR IS_SYMLINK ${KEYS}/revoked)
    # A list's text, as trust/revocation_list.h bounds it.
    text_of(${KEYS}/revoked 65536 text)
    set(revoked "\"${text}\"")
    list(APPEND names revoked)
  endif()
endif()
set(feed_root null)
if(FEED_ROOT)
  # A root's text, as the feed's client bounds it (feed/client.h).
  text_of(${FEED_ROOT} 524288 text)
  set(feed_root "\"${text}\"")
endif()
list(JOIN entries ",\n" body)
list(JOIN names ", " named)
if(NOT named)
  set(named "none")
endif()
file(WRITE ${OUT}.new "// Made at build time from CORVANE_WEB_KEYS (${named}): the keys the page trusts and those revoked.\nvar CORVANE_TRUSTED_KEYS = [\n${body}\n];\nvar CORVANE_REVOKED_KEYS = ${revoked};\nvar CORVANE_FEED_ROOT = ${feed_root};\n")
file(RENAME ${OUT}.new ${OUT})

# Writes OUT, keys.js: the text of every .pub file in the folder KEYS (none
# when KEYS is empty), in name order, as the array CORVANE_TRUSTED_KEYS.
# The page hands them to the module, which reads each as the tools do and
# refuses every file when one is not a key. Here a .pub that is not a
# regular file, or cannot be read, stops the build: the page would trust
# other keys than its folder says.
#   cmake -DKEYS=FOLDER -DOUT=keys.js -P keys.cmake
set(entries)
set(names)
if(KEYS)
  file(GLOB pubs LIST_DIRECTORIES true ${KEYS}/*.pub)
  list(SORT pubs)
  foreach(pub IN LISTS pubs)
    if(IS_SYMLINK ${pub} OR IS_DIRECTORY ${pub})
      message(FATAL_ERROR "keys.js: ${pub}: not a regular file (a link or a folder is not followed)")
    endif()
    file(SIZE ${pub} size)
    if(size GREATER 256)
      message(FATAL_ERROR "keys.js: ${pub}: ${size} bytes, longer than a key's 256")
    endif()
    # Byte for byte: printable ASCII as it is, every other byte (the line's
    # end, a CR from another system) escaped, so the module reads the text
    # the file holds.
    file(READ ${pub} hex HEX)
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
    get_filename_component(name ${pub} NAME)
    list(APPEND entries "  \"${text}\"")
    list(APPEND names ${name})
  endforeach()
endif()
list(JOIN entries ",\n" body)
list(JOIN names ", " named)
if(NOT named)
  set(named "none")
endif()
file(WRITE ${OUT}.new "// Made at build time from CORVANE_WEB_KEYS (${named}): the keys the page trusts.\nvar CORVANE_TRUSTED_KEYS = [\n${body}\n];\n")
file(RENAME ${OUT}.new ${OUT})

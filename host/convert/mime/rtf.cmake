# Compressed RTF ([MS-OXRTFCP]) and the RTF body reader ([MS-OXRTFEX]): a static library of
# their own that needs nothing but the C library (glibc's iconv), so the converter and the fuzz
# targets link it alone.
add_library(pst_mime_rtf STATIC ${CMAKE_CURRENT_LIST_DIR}/rtf_compressed.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtf_body.cpp ${CMAKE_CURRENT_LIST_DIR}/rtf_read.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtf_html.cpp)
target_include_directories(pst_mime_rtf PUBLIC ${CMAKE_CURRENT_LIST_DIR})

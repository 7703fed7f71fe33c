# Compressed RTF and the RTF body reader (host/convert/mime/rtf_*): the [MS-OXRTFCP] and [MS-OXRTFEX]
# examples, faults, and the real samples against the npm oracle.
pst_add_test(test_mime_rtf SOURCES test_mime_rtf.cpp LIBS pst_mime_rtf)
pst_add_test(test_rtf_html SOURCES test_rtf_html.cpp LIBS pst_mime_rtf)

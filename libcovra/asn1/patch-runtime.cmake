# Patches the asn1c runtime copied into the build tree (cmake -DDIR=... -P).
function(patch file from to)
  file(READ ${DIR}/${file} text)
  string(FIND "${text}" "${from}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "asn1c runtime ${file}: text to patch not found: ${from}")
  endif()
  string(REPLACE "${from}" "${to}" text "${text}")
  file(WRITE ${DIR}/${file} "${text}")
endfunction()

# The allocation macros are defined unconditionally; keep ours when set.
patch(asn_internal.h
  "#define\tCALLOC(nmemb, size)\tcalloc(nmemb, size)\n#define\tMALLOC(size)\t\tmalloc(size)\n#define\tREALLOC(oldptr, size)\trealloc(oldptr, size)\n#define\tFREEMEM(ptr)\t\tfree(ptr)\n"
  "#ifndef CALLOC\n#define\tCALLOC(nmemb, size)\tcalloc(nmemb, size)\n#define\tMALLOC(size)\t\tmalloc(size)\n#define\tREALLOC(oldptr, size)\trealloc(oldptr, size)\n#define\tFREEMEM(ptr)\t\tfree(ptr)\n#endif\n")

# An unknown extension addition was skipped 24 bits at a time, so one whose
# length is not a multiple of 3 octets failed to decode: read it bit by bit.
patch(per_opentype.c
  "while(per_get_few_bits(pd, 24) >= 0);"
  "while(per_get_few_bits(pd, 1) >= 0);")

# Only the first present unknown extension addition was skipped; the loop
# left after it, so a second one was read as the following data.
patch(constr_SEQUENCE.c
  "\t\t\t\tif(uper_open_type_skip(opt_codec_ctx, pd)) {\n\t\t\t\t\tFREEMEM(epres);\n\t\t\t\t\tASN__DECODE_STARVED;\n\t\t\t\t}\n\t\t\t}\n\t\t\tbreak;"
  "\t\t\t\tif(uper_open_type_skip(opt_codec_ctx, pd)) {\n\t\t\t\t\tFREEMEM(epres);\n\t\t\t\t\tASN__DECODE_STARVED;\n\t\t\t\t}\n\t\t\t\tcontinue;\n\t\t\t}\n\t\t\tbreak;")

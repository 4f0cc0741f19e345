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

# Shifts into the sign bit of int are undefined: shift unsigned values.
patch(per_support.c "accum = ((buf[0] << 24) + (buf[1] << 16)"
                    "accum = (((uint32_t)buf[0] << 24) + (buf[1] << 16)")
patch(per_support.c "accum  = per_get_few_bits(&tpd, nbits - 24) << 24;"
                    "accum  = (uint32_t)per_get_few_bits(&tpd, nbits - 24) << 24;")
patch(INTEGER.c "\t/* Conversion engine */\n\tfor(; b < end; b++)\n\t\tl = (l << 8) | *b;\n\n\t*lptr = l;"
                "\t/* Conversion engine */\n\tfor(; b < end; b++)\n\t\tl = (long)(((unsigned long)l << 8) | *b);\n\n\t*lptr = l;")

# A derived type's first free, print or codec call copied its base type's
# constraint check over its own, so that SIZE, FROM and range constraints of
# the module went unchecked from then on.  Keep each type's own check.
file(GLOB generated ${DIR}/*.c)
set(inherited 0)
foreach(f ${generated})
  file(READ ${f} text)
  string(REGEX REPLACE
    "(\ttd->print_struct   = asn_DEF_[A-Za-z0-9_]+\\.print_struct;\n)\ttd->check_constraints = asn_DEF_[A-Za-z0-9_]+\\.check_constraints;\n"
    "\\1" patched "${text}")
  if(NOT patched STREQUAL text)
    file(WRITE ${f} "${patched}")
    math(EXPR inherited "${inherited} + 1")
  endif()
endforeach()
if(inherited EQUAL 0)
  message(FATAL_ERROR "asn1c output: no inherited constraint check found to keep")
endif()

# The SIZE of a SEQUENCE OF type was checked by neither the constraint check
# nor the decoder (a 3-bit count of 1..6 also reads 7 and 8): give such types
# a check of their size.
set(sized 0)
foreach(f ${generated})
  file(READ ${f} text)
  if(text MATCHES "APC_CONSTRAINED[^\n]*/\\* \\(SIZE\\(" AND text MATCHES "\tSEQUENCE_OF_constraint,\n")
    string(REPLACE "\tSEQUENCE_OF_constraint,\n" "\tcovra_sequence_of_size_constraint,\n" text "${text}")
    string(FIND "${text}" "#include \"" at)
    string(FIND "${text}" "\n" eol)
    string(SUBSTRING "${text}" ${at} -1 rest)
    string(FIND "${rest}" "\n" eol)
    math(EXPR cut "${at} + ${eol} + 1")
    string(SUBSTRING "${text}" 0 ${cut} head)
    string(SUBSTRING "${text}" ${cut} -1 tail)
    file(WRITE ${f} "${head}asn_constr_check_f covra_sequence_of_size_constraint;\n${tail}")
    math(EXPR sized "${sized} + 1")
  endif()
endforeach()
if(sized EQUAL 0)
  message(FATAL_ERROR "asn1c output: no sized SEQUENCE OF found")
endif()

# Makes the bundle's five icon files from the 1024 by 1024 application icon, with packaged tools:
# GraphicsMagick scales, libicns's png2icns packs the ICNS file and icoutils' icotool the ICO file.
#   32x32.png        32 by 32
#   128x128.png      128 by 128
#   128x128@2x.png   128 by 128 at double density: 256 by 256
#   icon.icns        16, 32, 128, 256, 512 and 1024 pixels
#   icon.ico         16, 32, 48 and 256 pixels (the largest as PNG)
# into OUT, and a copy of each into COPY_TO when given. The output is the same on every run.
#   cmake -DSOURCE=<icon.png> -DOUT=<folder> -DWORK=<scratch folder> [-DCOPY_TO=<folder>]
#         -DGM=<gm> -DPNG2ICNS=<png2icns> -DICOTOOL=<icotool> -P make-icons.cmake
foreach(required SOURCE OUT WORK GM PNG2ICNS ICOTOOL)
  if(NOT ${required})
    message(FATAL_ERROR "make-icons.cmake needs -D${required}=...")
  endif()
endforeach()
file(MAKE_DIRECTORY "${OUT}" "${WORK}")

foreach(size 16 32 48 128 256 512)
  execute_process(COMMAND "${GM}" convert "${SOURCE}" -resize ${size}x${size} -strip "PNG32:${WORK}/${size}.png"
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
file(COPY_FILE "${WORK}/32.png" "${OUT}/32x32.png")
file(COPY_FILE "${WORK}/128.png" "${OUT}/128x128.png")
file(COPY_FILE "${WORK}/256.png" "${OUT}/128x128@2x.png")
execute_process(COMMAND "${PNG2ICNS}" "${OUT}/icon.icns" "${WORK}/16.png" "${WORK}/32.png" "${WORK}/128.png"
    "${WORK}/256.png" "${WORK}/512.png" "${SOURCE}"
  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND "${ICOTOOL}" --create --output "${OUT}/icon.ico" "${WORK}/16.png" "${WORK}/32.png"
    "${WORK}/48.png" --raw "${WORK}/256.png"
  COMMAND_ERROR_IS_FATAL ANY)

set(made "${OUT}/32x32.png" "${OUT}/128x128.png" "${OUT}/128x128@2x.png" "${OUT}/icon.icns" "${OUT}/icon.ico")
if(COPY_TO)
  file(MAKE_DIRECTORY "${COPY_TO}")
  foreach(file IN LISTS made)
    get_filename_component(name "${file}" NAME)
    file(COPY_FILE "${file}" "${COPY_TO}/${name}")
    list(APPEND copied "${COPY_TO}/${name}")
  endforeach()
endif()
# Newer than the build's record of this step, so the next build has nothing to do.
file(TOUCH ${made} ${copied})

# Fails unless KX40B_FIRMWARE_IMAGE names a file of exactly the tester firmware's size.
# Included at configure time, or run on its own: cmake -DKX40B_FIRMWARE_IMAGE=path -P check_image.cmake
set(_kx40b_firmware_size 76080)
if(NOT EXISTS "${KX40B_FIRMWARE_IMAGE}" OR IS_DIRECTORY "${KX40B_FIRMWARE_IMAGE}")
  message(FATAL_ERROR "KX40B_FIRMWARE_IMAGE is not a file: \"${KX40B_FIRMWARE_IMAGE}\"")
endif()
file(SIZE "${KX40B_FIRMWARE_IMAGE}" _kx40b_image_size)
if(NOT _kx40b_image_size EQUAL _kx40b_firmware_size)
  message(FATAL_ERROR
      "KX40B_FIRMWARE_IMAGE must be exactly ${_kx40b_firmware_size} bytes: "
      "\"${KX40B_FIRMWARE_IMAGE}\" has ${_kx40b_image_size}")
endif()

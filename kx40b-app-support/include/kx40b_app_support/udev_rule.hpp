#pragma once
// Installing the udev rule that lets ordinary users open the tester and its bootloader.

#include <string>
#include <string_view>

#include "kx40b/expected.hpp"

namespace kx40b::app_support {

/// The rule file, as installed and as shipped in docs/udev/70-kx40b.rules.
inline constexpr std::string_view UDEV_RULE_TEXT =
    "# NORVELIX KX40B keypad/LED tester (NXP LPC55S66, USB CDC composite)\n"
    "# Install: sudo cp 70-kx40b.rules /etc/udev/rules.d/ && sudo udevadm control --reload && "
    "sudo udevadm trigger\n"
    "# (numbered below 73-seat-late.rules so the uaccess tag takes effect; MODE=0666 covers "
    "headless setups)\n"
    "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"1fc9\", ATTRS{idProduct}==\"82a3\", MODE=\"0666\", "
    "TAG+=\"uaccess\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n"
    "# ROM ISP bootloader (HID) the device presents while updating firmware (ENTER_BOOT)\n"
    "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"1fc9\", ATTRS{idProduct}==\"0021\", "
    "MODE=\"0666\", TAG+=\"uaccess\"\n";

inline constexpr std::string_view UDEV_RULE_DESTINATION = "/etc/udev/rules.d/70-kx40b.rules";

/// The script run as root: installs its first argument as the rule and reloads udev. The
/// temporary file's path reaches it only as $1, never inside the script text.
std::string udev_install_script();

/// Writes the rule to a private temporary directory and installs it through `pkexec`,
/// which asks for an administrator's consent. Blocks until `pkexec` ends. The temporary file
/// and directory are removed in every case. Fails with a text ready to show.
kx40b::expected<void, std::string> install_udev_rule_with_pkexec();

}  // namespace kx40b::app_support

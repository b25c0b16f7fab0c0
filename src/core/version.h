// The release number shown by --version and the start-up banner.
#pragma once

constexpr const char kVelkoraVersion[] = "7.7.7.3";

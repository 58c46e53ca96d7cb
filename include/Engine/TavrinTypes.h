#pragma once
// Basic types shared by every part of the engine.
#include <cstddef>
#include <cstdint>
#include <string>

typedef char TChar;                // one byte of UTF-8 text
typedef std::string TString;       // UTF-8 text

namespace Tavrin3D
{
	typedef uint8_t uint8;
	typedef int8_t int8;
	typedef uint16_t uint16;
	typedef int16_t int16;
	typedef uint32_t uint32;
	typedef int32_t int32;
	typedef uint64_t uint64;
	typedef int64_t int64;

	// Engine version.
	enum
	{
		TAVRIN_VERSION_MAJOR = 1,
		TAVRIN_VERSION_MINOR = 2,
		TAVRIN_VERSION_PATCH = 0,
	};
}

#pragma once
#include <QString>

namespace corvane {

// A file name typed without extension means NAME.MTP, or NAME.mtp where only
// that one exists (names are case-sensitive here); the name as typed when
// neither exists. A name with an extension is left alone.
QString WithDefaultExtension(const QString &path);

}  // namespace corvane

/*
 * Probes the disk for .MTP before .mtp; any dot in the name, even a trailing one, skips this.
 */
#include "ui/default_extension.h"

#include <QFileInfo>

namespace corvane {

QString WithDefaultExtension(const QString &path) {
    if (QFileInfo(path).fileName().contains('.')) return path;
    for (const char *extension : {".MTP", ".mtp"})
        if (QFileInfo::exists(path + extension)) return path + extension;
    return path;
}

}  // namespace corvane

#pragma once

typedef struct _GBytes GBytes;
typedef struct _GdkPixbuf GdkPixbuf;

namespace vd::shell {

// Files built into the program. Each gives a new reference, or null.
GBytes* page_bytes();
GBytes* icon_png(int size);
GdkPixbuf* icon_pixbuf(int size);

// The sizes the program's icon is built in.
inline constexpr int kIconSizes[] = {16, 24, 32, 48, 64, 256};

}  // namespace vd::shell

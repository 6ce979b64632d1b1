/* TinyXML's internal checks are compiled out, as in a release build. */
#ifndef QV_XENV_ASSERT_H
#define QV_XENV_ASSERT_H
#define assert(condition) ((void)0)
#endif

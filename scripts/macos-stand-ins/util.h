/* A declaration-only stand-in for the macOS SDK's <util.h>, which the header package
 * the macOS check uses lacks. The prototypes are the documented ones of openpty(3),
 * forkpty(3) and login_tty(3) on macOS; a Mac build uses the SDK's own header. */
#ifndef _UTIL_H_
#define _UTIL_H_

#include <sys/cdefs.h>
#include <sys/ttycom.h>
#include <sys/types.h>
#include <termios.h>

__BEGIN_DECLS
int openpty(int *amaster, int *aslave, char *name, struct termios *termp, struct winsize *winp);
int forkpty(int *amaster, char *name, struct termios *termp, struct winsize *winp);
int login_tty(int fd);
__END_DECLS

#endif /* !_UTIL_H_ */

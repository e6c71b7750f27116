/*
 * Builds and queries the chained error record. Each Error shares one Node; Wrapping and WithKind
 * copy that node before changing it, so existing copies never see the change. Is and err_no walk
 * the cause chain from the outer error inward, and SysError lets the constructor derive a kind
 * from the errno.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zorv::base {

Error::Error(std::string message, ErrorKind kind, int err_no) : node_(std::make_shared<Node>()) {
  node_->message = std::move(message);
  node_->kind = kind;
  node_->err_no = err_no;
  // Only an unclassified error gets a kind from its errno; EEXIST turns other into exist, while an
  // explicit kind is kept.
  if (kind == ErrorKind::other && err_no != 0) {
    switch (err_no) {
      case ENOENT:
      case ENOTDIR:
        node_->kind = ErrorKind::not_exist;
        break;
      case EEXIST:
        node_->kind = ErrorKind::exist;
        break;
      case EACCES:
      case EPERM:
        node_->kind = ErrorKind::permission;
        break;
      default:
        break;
    }
  }
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->kind == kind) return true;
  }
  return false;
}

int Error::err_no() const {
  for (const Error* e = this; e; e = e->cause()) {
    if (e->node_->err_no != 0) return e->node_->err_no;
  }
  return 0;
}

Error Error::Wrapping(Error cause) const {
  Error e = *this;
  e.node_ = std::make_shared<Node>(*node_);
  e.node_->cause = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::WithKind(ErrorKind kind) const {
  Error e = *this;
  e.node_ = std::make_shared<Node>(*node_);
  e.node_->kind = kind;
  return e;
}

std::string ErrnoText(int err_no) {
  // Go's syscall error table is glibc's strerror text with a lower-case first letter.
  char buf[256];
  // The result is used as a char pointer, the GNU form of strerror_r, which may return static text
  // instead of filling buf.
  const char* text = strerror_r(err_no, buf, sizeof buf);
  std::string s = text ? text : "unknown error";
  // Only an ASCII capital is lowered: "No such file or directory" becomes "no such file or
  // directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error SysError(std::string_view op, std::string_view path, int err_no) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op);
  if (!path.empty()) {
    msg.push_back(' ');
    msg.append(path);
  }
  msg.append(": ");
  msg.append(ErrnoText(err_no));
  return Error(std::move(msg), ErrorKind::other, err_no);
}

}  // namespace zorv::base

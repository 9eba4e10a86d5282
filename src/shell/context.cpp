/*
 * Fills the shell's context from a page table, which is kept by pointer and so must outlive the
 * context.
 */
#include "shell/shell.hpp"

namespace vesk::shell {

ShellContext prepare_context(const PageTable& pages) {
  ShellContext context;
  context.pages = &pages;
  context.content_security_policy = content_security_policy(pages);
  context.icons = &launcher_icon_files();
  return context;
}

ShellContext prepare_context() { return prepare_context(launcher_pages()); }

}  // namespace vesk::shell

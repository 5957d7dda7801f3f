#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace corvane::system::process {

// Where the executable lives, and its pid file beside it: the executable's path with ".pid"
// appended, holding the decimal process id and nothing else.
class Process {
 public:
  // From the first process argument, made absolute against the current directory and cleaned
  // (no PATH search, symbolic links kept).
  static Process New();
  // The same from a given program path.
  static Process FromPath(std::string_view programPath);

  const std::string& GetFilePath() const { return filePath_; }
  const std::string& GetDirPath() const { return dirPath_; }
  const std::string& GetFileName() const { return fileName_; }
  const std::string& GetPidFile() const { return pidFile_; }

  // The pid in the pid file, or, when there is no valid one, a new pid file with this
  // process's id.
  Result<int64_t> CheckPid() const;
  Result<int64_t> Exists() const;         // CheckPidFile of the pid file
  Result<int64_t> CreatePidFile() const;  // CreatePidFile of the pid file
  corvane::Error RemovePidFile() const;
  int64_t CheckExecPID() const;  // CheckExecPID of the executable's path

 private:
  std::string filePath_, dirPath_, fileName_, pidFile_;
};

// Writes this process's id into path (created with mode 0666 less the umask, or truncated).
// Errors: "创建进程文件错误", "写入进程PID失败".
Result<int64_t> CreatePidFile(const std::string& path);

// The pid held by the file at path (white space around it allowed). On Linux any number
// counts, whether or not such a process runs. Errors: "进程文件不存在：<cause>",
// "进程文件读取错误：<cause>" (including a file that cannot be opened for writing),
// "进程文件检查错误：<cause>" for a content that is not a number.
Result<int64_t> CheckPidFile(const std::string& path);

// The id of the one running process whose command line contains path; 0 when none or several
// do. Found by reading /proc, never through a shell.
int64_t CheckExecPID(std::string_view path);

// Runs command through the shell named by SHELL ("$SHELL -c command") with empty standard
// input and discarded standard error, and returns its standard output. When it cannot start
// or does not end with status 0, prints "Execute failed when Start:" or "Execute failed when
// Wait:" and the cause on standard output and returns "".
std::string ExecCommand(std::string_view command);

}  // namespace corvane::system::process

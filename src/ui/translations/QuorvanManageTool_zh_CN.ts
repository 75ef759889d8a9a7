<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN" sourcelanguage="en">
<context>
    <name>quorvan::ui::CAboutDlg</name>
    <message>
        <source>About Quorvan Storage Area Manager</source>
        <translation>关于 Quorvan产品存储区管理工具</translation>
    </message>
    <message>
        <source>Quorvan Storage Area Manager, version 1.0</source>
        <translation>Quorvan产品存储区管理工具 1.0 版</translation>
    </message>
    <message>
        <source>Manages the storage areas of SM325x-family USB keys</source>
        <translation>管理 SM325x 系列 U 盘的存储区</translation>
    </message>
    <message>
        <source>OK</source>
        <translation>确定</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::CHiddDlg</name>
    <message>
        <source>&amp;Import...</source>
        <translation>导入(&amp;I)...</translation>
    </message>
    <message>
        <source>&amp;Export...</source>
        <translation>导出(&amp;E)...</translation>
    </message>
    <message>
        <source>&amp;Fill with a pattern</source>
        <translation>标准填充(&amp;F)</translation>
    </message>
    <message>
        <source>&amp;Clear the buffer</source>
        <translation>清空缓冲区(&amp;C)</translation>
    </message>
    <message>
        <source>&amp;Start sector:</source>
        <translation>起始扇区(&amp;S):</translation>
    </message>
    <message>
        <source>&amp;Number of sectors:</source>
        <translation>扇区数目(&amp;N):</translation>
    </message>
    <message>
        <source>Rea&amp;d hidden area</source>
        <translation>读隐藏区(&amp;D)</translation>
    </message>
    <message>
        <source>&amp;Write hidden area</source>
        <translation>写隐藏区(&amp;W)</translation>
    </message>
    <message>
        <source>Import</source>
        <translation>导入</translation>
    </message>
    <message>
        <source>Reads a file into the buffer</source>
        <translation>从文件读入缓冲区</translation>
    </message>
    <message>
        <source>Export</source>
        <translation>导出</translation>
    </message>
    <message>
        <source>Saves the buffer to a file</source>
        <translation>把缓冲区存入文件</translation>
    </message>
    <message>
        <source>Fill with a pattern</source>
        <translation>标准填充</translation>
    </message>
    <message>
        <source>Fills the buffer with the bytes 0 to 255 over and over</source>
        <translation>用0到255的循环填充缓冲区</translation>
    </message>
    <message>
        <source>Clear the buffer</source>
        <translation>清空缓冲区</translation>
    </message>
    <message>
        <source>Sets every byte of the buffer to 0</source>
        <translation>把缓冲区全部置0</translation>
    </message>
    <message>
        <source>Hidden area data</source>
        <translation>隐藏区数据</translation>
    </message>
    <message>
        <source>Hex editor: the arrow keys move, Tab goes from the hex column to the text column and then leaves, Ctrl+Tab leaves</source>
        <translation>十六进制编辑器:方向键移动,Tab在十六进制列和字符列间切换后离开,Ctrl+Tab离开</translation>
    </message>
    <message>
        <source>Start sector</source>
        <translation>起始扇区</translation>
    </message>
    <message>
        <source>Number of the first sector in the hidden area</source>
        <translation>隐藏区中第一个扇区的编号</translation>
    </message>
    <message>
        <source>Number of sectors</source>
        <translation>扇区数目</translation>
    </message>
    <message>
        <source>1 to 999 sectors of 512 bytes each</source>
        <translation>1到999个扇区,每个512字节</translation>
    </message>
    <message>
        <source>Read hidden area</source>
        <translation>读隐藏区</translation>
    </message>
    <message>
        <source>Reads the sectors from the key into the buffer</source>
        <translation>从设备读出扇区到缓冲区</translation>
    </message>
    <message>
        <source>Write hidden area</source>
        <translation>写隐藏区</translation>
    </message>
    <message>
        <source>Writes the buffer into the key&apos;s sectors</source>
        <translation>把缓冲区写入设备的扇区</translation>
    </message>
    <message>
        <source>The data in the buffer was not read from the key (the read failed or has not been done).</source>
        <translation>缓冲区中的数据不是从设备读出的(读取失败或尚未读取)。</translation>
    </message>
    <message>
        <source>Cannot create the file to export to!</source>
        <translation>无法创建导出的文件!</translation>
    </message>
    <message>
        <source>Writing the exported file failed!</source>
        <translation>写入导出的文件失败!</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::CPartDlg</name>
    <message>
        <source>%p%  %1 s left</source>
        <translation>%p%  剩余%1秒</translation>
    </message>
    <message>
        <source>Mode 0  Public area only (1 partition)</source>
        <translation>模式0  只有U盘区              (1个分区)</translation>
    </message>
    <message>
        <source>Mode 1  Public or security area (1 partition)</source>
        <translation>模式1  U盘区或密码区          (1个分区)</translation>
    </message>
    <message>
        <source>Mode 2  CD-ROM + public area (2 partitions)</source>
        <translation>模式2  COROM + U盘区          (2个分区)</translation>
    </message>
    <message>
        <source>Mode 3  Public + security area (2 partitions)</source>
        <translation>模式3  U盘区 + 密码区  (2个分区)</translation>
    </message>
    <message>
        <source>Mode 4  CD-ROM + public or security area (2 partitions)</source>
        <translation>模式4  CDROM + U盘区或密码区 (2个分区)</translation>
    </message>
    <message>
        <source>Mode 5  CD-ROM only (1 partition)</source>
        <translation>模式5  只有CDROM              (1个分区)</translation>
    </message>
    <message>
        <source>Partition settings</source>
        <translation>分区参数设置</translation>
    </message>
    <message>
        <source>Partition &amp;mode:</source>
        <translation>分区模式选择(&amp;M):</translation>
    </message>
    <message>
        <source>MB</source>
        <translation>MB</translation>
    </message>
    <message>
        <source>CD-ROM</source>
        <translation>CDROM</translation>
    </message>
    <message>
        <source>Public</source>
        <translation>U盘区</translation>
    </message>
    <message>
        <source>Security</source>
        <translation>密码区</translation>
    </message>
    <message>
        <source>Hidden</source>
        <translation>隐藏区</translation>
    </message>
    <message>
        <source>First &amp;password:</source>
        <translation>密码区初始密码(&amp;P)：</translation>
    </message>
    <message>
        <source>Password hint &amp;question:</source>
        <translation>密码提示问题(&amp;Q)：</translation>
    </message>
    <message>
        <source>Partition and &amp;format</source>
        <translation>分区(&amp;F)</translation>
    </message>
    <message>
        <source>Load ISO</source>
        <translation>载入ISO</translation>
    </message>
    <message>
        <source>&amp;ISO image file:</source>
        <translation>ISO镜像文件路径(&amp;I):</translation>
    </message>
    <message>
        <source>&amp;Browse...</source>
        <translation>浏览(&amp;B)...</translation>
    </message>
    <message>
        <source>&amp;Load</source>
        <translation>载入(&amp;L)</translation>
    </message>
    <message>
        <source>Partition mode</source>
        <translation>分区模式</translation>
    </message>
    <message>
        <source>One of the six partition modes</source>
        <translation>六种分区模式之一</translation>
    </message>
    <message>
        <source>CD-ROM colour</source>
        <translation>CDROM颜色</translation>
    </message>
    <message>
        <source>Colour of the CD-ROM area in the partition bar</source>
        <translation>分区图中CDROM区的颜色</translation>
    </message>
    <message>
        <source>CD-ROM area size</source>
        <translation>CDROM区容量</translation>
    </message>
    <message>
        <source>Size of the CD-ROM area in MB</source>
        <translation>CDROM区的大小,单位MB</translation>
    </message>
    <message>
        <source>Public area colour</source>
        <translation>U盘区颜色</translation>
    </message>
    <message>
        <source>Colour of the public area in the partition bar</source>
        <translation>分区图中U盘区的颜色</translation>
    </message>
    <message>
        <source>Public area size</source>
        <translation>U盘区容量</translation>
    </message>
    <message>
        <source>Size of the public area in MB</source>
        <translation>U盘区的大小,单位MB</translation>
    </message>
    <message>
        <source>Security area colour</source>
        <translation>密码区颜色</translation>
    </message>
    <message>
        <source>Colour of the security area in the partition bar</source>
        <translation>分区图中密码区的颜色</translation>
    </message>
    <message>
        <source>Security area size</source>
        <translation>密码区容量</translation>
    </message>
    <message>
        <source>Size of the security area in MB</source>
        <translation>密码区的大小,单位MB</translation>
    </message>
    <message>
        <source>Hidden area colour</source>
        <translation>隐藏区颜色</translation>
    </message>
    <message>
        <source>Colour of the hidden area in the partition bar</source>
        <translation>分区图中隐藏区的颜色</translation>
    </message>
    <message>
        <source>Hidden area size</source>
        <translation>隐藏区容量</translation>
    </message>
    <message>
        <source>Size of the hidden area in MB, what the other areas leave</source>
        <translation>隐藏区的大小,单位MB,由其余分区算出</translation>
    </message>
    <message>
        <source>Size check</source>
        <translation>容量检查</translation>
    </message>
    <message>
        <source>Says why the sizes cannot be partitioned as they are</source>
        <translation>说明为何不能按这些容量分区</translation>
    </message>
    <message>
        <source>Partition bar</source>
        <translation>分区图</translation>
    </message>
    <message>
        <source>The areas&apos; sizes in proportion</source>
        <translation>各分区大小的比例</translation>
    </message>
    <message>
        <source>First password</source>
        <translation>密码区初始密码</translation>
    </message>
    <message>
        <source>The first password of the new security area</source>
        <translation>新密码区的第一个密码</translation>
    </message>
    <message>
        <source>Password hint question</source>
        <translation>密码提示问题</translation>
    </message>
    <message>
        <source>The hint shown when the password is forgotten</source>
        <translation>忘记密码时显示的提示</translation>
    </message>
    <message>
        <source>Partition</source>
        <translation>分区</translation>
    </message>
    <message>
        <source>Repartitions the key in the chosen mode and sizes; the data on the key is lost</source>
        <translation>按所选模式和大小重新分区,设备上的数据将丢失</translation>
    </message>
    <message>
        <source>ISO image file</source>
        <translation>ISO镜像文件路径</translation>
    </message>
    <message>
        <source>The image file to load into the CD-ROM area</source>
        <translation>要载入CDROM区的镜像文件</translation>
    </message>
    <message>
        <source>Browse</source>
        <translation>浏览</translation>
    </message>
    <message>
        <source>Chooses the ISO image file</source>
        <translation>选择ISO镜像文件</translation>
    </message>
    <message>
        <source>Load</source>
        <translation>载入</translation>
    </message>
    <message>
        <source>Writes the image file into the CD-ROM area</source>
        <translation>把镜像文件写入CDROM区</translation>
    </message>
    <message>
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message>
        <source>The current operation</source>
        <translation>当前操作</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>进度</translation>
    </message>
    <message>
        <source>Progress and time left of the current operation</source>
        <translation>当前操作的进度和剩余时间</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>未知</translation>
    </message>
    <message>
        <source>Ready</source>
        <translation>就绪</translation>
    </message>
    <message>
        <source>The areas are too large!</source>
        <translation>分区容量过大!</translation>
    </message>
    <message>
        <source>Invalid partition mode!</source>
        <translation>错误的分区模式!</translation>
    </message>
    <message>
        <source>Loading ISO...</source>
        <translation>载入ISO...</translation>
    </message>
    <message>
        <source>Loading the ISO image failed!</source>
        <translation>载入ISO失败!</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::CQuorvanManageToolApp</name>
    <message>
        <source>Quorvan Storage Area Manager</source>
        <translation>Quorvan产品存储区管理工具</translation>
    </message>
    <message>
        <source>use the simulated machine in DIR</source>
        <translation>使用 DIR 中的模拟机器</translation>
    </message>
    <message>
        <source>save a picture of the main window to FILE and exit</source>
        <translation>把主窗口的图片存入 FILE 后退出</translation>
    </message>
    <message>
        <source>the tab for --screenshot (0 to 2)</source>
        <translation>--screenshot 的操作页(0 到 2)</translation>
    </message>
    <message>
        <source>&amp;Replug the simulated keys</source>
        <translation>重新拔插模拟设备(&amp;R)</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::CQuorvanManageToolDlg</name>
    <message>
        <source>The window&apos;s commands</source>
        <translation>窗口的命令</translation>
    </message>
    <message>
        <source>More menus</source>
        <translation>更多菜单</translation>
    </message>
    <message>
        <source>The menus that do not fit the menu bar</source>
        <translation>菜单栏放不下的菜单</translation>
    </message>
    <message>
        <source>&amp;USB keys</source>
        <translation>设备(&amp;U)</translation>
    </message>
    <message>
        <source>Re&amp;fresh</source>
        <translation>刷新(&amp;F)</translation>
    </message>
    <message>
        <source>&amp;About</source>
        <translation>关于(&amp;A)</translation>
    </message>
    <message>
        <source>Menu bar</source>
        <translation>菜单栏</translation>
    </message>
    <message>
        <source>Without administrator rights only the security area&apos;s hint, login and logout are available: partitioning and the hidden area need administrator rights.</source>
        <translation>没有管理员权限时只能获取密码区的提示、登录和注销：分区和隐藏区需要管理员权限。</translation>
    </message>
    <message>
        <source>Needs administrator rights</source>
        <translation>需要管理员权限</translation>
    </message>
    <message>
        <source>&amp;Provisioning...</source>
        <translation>批量准备(&amp;P)...</translation>
    </message>
    <message>
        <source>Quorvan Storage Area Manager</source>
        <translation>Quorvan产品存储区管理工具</translation>
    </message>
    <message>
        <source>&amp;Refresh</source>
        <translation>刷新(&amp;R)</translation>
    </message>
    <message>
        <source>Total:</source>
        <translation>总容量:</translation>
    </message>
    <message>
        <source>MB</source>
        <translation>MB</translation>
    </message>
    <message>
        <source>Current mode:</source>
        <translation>当前分区模式:</translation>
    </message>
    <message>
        <source>Areas of the key</source>
        <translation>设备各个分区状态</translation>
    </message>
    <message>
        <source>CD-ROM:</source>
        <translation>CDROM:</translation>
    </message>
    <message>
        <source>Public area:</source>
        <translation>U盘区:</translation>
    </message>
    <message>
        <source>Security area:</source>
        <translation>密码区:</translation>
    </message>
    <message>
        <source>Hidden area:</source>
        <translation>隐藏区:</translation>
    </message>
    <message>
        <source>Partition</source>
        <translation>分区操作</translation>
    </message>
    <message>
        <source>Security area</source>
        <translation>密码区操作</translation>
    </message>
    <message>
        <source>Hidden area</source>
        <translation>隐藏区读写</translation>
    </message>
    <message>
        <source>Key list</source>
        <translation>设备列表</translation>
    </message>
    <message>
        <source>The connected USB keys by drive letter</source>
        <translation>已连接的U盘,按盘符列出</translation>
    </message>
    <message>
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message>
        <source>Lists the connected USB keys again</source>
        <translation>重新列出已连接的U盘</translation>
    </message>
    <message>
        <source>Total</source>
        <translation>总容量</translation>
    </message>
    <message>
        <source>Total capacity of the chosen key in MB</source>
        <translation>所选U盘的总容量,单位MB</translation>
    </message>
    <message>
        <source>Current mode</source>
        <translation>当前分区模式</translation>
    </message>
    <message>
        <source>Partition mode of the chosen key, 0 to 5</source>
        <translation>所选U盘的分区模式,0到5</translation>
    </message>
    <message>
        <source>CD-ROM area size</source>
        <translation>CDROM区容量</translation>
    </message>
    <message>
        <source>Size of the CD-ROM area in MB</source>
        <translation>CDROM区的大小,单位MB</translation>
    </message>
    <message>
        <source>Public area size</source>
        <translation>U盘区容量</translation>
    </message>
    <message>
        <source>Size of the public area in MB</source>
        <translation>U盘区的大小,单位MB</translation>
    </message>
    <message>
        <source>Security area size</source>
        <translation>密码区容量</translation>
    </message>
    <message>
        <source>Size of the security area in MB</source>
        <translation>密码区的大小,单位MB</translation>
    </message>
    <message>
        <source>Hidden area size</source>
        <translation>隐藏区容量</translation>
    </message>
    <message>
        <source>Size of the hidden area in MB</source>
        <translation>隐藏区的大小,单位MB</translation>
    </message>
    <message>
        <source>Pages</source>
        <translation>操作页</translation>
    </message>
    <message>
        <source>The partition, security area and hidden area pages</source>
        <translation>分区、密码区和隐藏区的操作页</translation>
    </message>
    <message>
        <source>Page choice</source>
        <translation>操作页选择</translation>
    </message>
    <message>
        <source>The left and right arrow keys switch pages</source>
        <translation>左右方向键切换操作页</translation>
    </message>
    <message>
        <source>&amp;About Quorvan Storage Area Manager...</source>
        <translation>关于 Quorvan产品存储区管理工具(&amp;A)...</translation>
    </message>
    <message>
        <source>Show &amp;log</source>
        <translation>显示日志(&amp;L)</translation>
    </message>
    <message>
        <source>The key %1 was not left as asked: %2. Repartitioning it again with the same mode and sizes on the partition page finishes the change too.</source>
        <translation>此盘 %1 未处于所要求的状态：%2。在分区页上以相同的模式和大小再次分区也可完成此更改。</translation>
    </message>
    <message>
        <source>Unfinished repartition</source>
        <translation>未完成的重新分区</translation>
    </message>
    <message>
        <source>The key %1 was not left as asked: %2. Changing the password again on the security page, with the old or the new password as the old one, finishes the change too.</source>
        <translation>设备 %1 没有处于所要求的状态：%2。在加密区页面上再次更改密码（以旧密码或新密码作为原密码）也可以完成这次更改。</translation>
    </message>
    <message>
        <source>Unfinished password change</source>
        <translation>未完成的密码更改</translation>
    </message>
    <message>
        <source>Stopping the ISO image load after the block being written and read back; the window closes then.</source>
        <translation>正在停止载入ISO：写入并读回当前这一块后停止，随后关闭窗口。</translation>
    </message>
    <message>
        <source>The key %1 was not left as asked: %2. Loading the image again on the partition page finishes the load too.</source>
        <translation>此盘 %1 未处于所要求的状态：%2。在分区页上再次载入该映像也可完成此载入。</translation>
    </message>
    <message>
        <source>Unfinished image load</source>
        <translation>未完成的映像载入</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::CSecurityDlg</name>
    <message>
        <source>Security area login</source>
        <translation>密码区登录</translation>
    </message>
    <message>
        <source>Pass&amp;word:</source>
        <translation>密码(&amp;W):</translation>
    </message>
    <message>
        <source>Password hint:</source>
        <translation>密码提示:</translation>
    </message>
    <message>
        <source>&amp;Log in</source>
        <translation>登录(&amp;L)</translation>
    </message>
    <message>
        <source>Get &amp;hint</source>
        <translation>获取提示(&amp;H)</translation>
    </message>
    <message>
        <source>Log &amp;out</source>
        <translation>注销(&amp;O)</translation>
    </message>
    <message>
        <source>Change password</source>
        <translation>修改密码</translation>
    </message>
    <message>
        <source>Ol&amp;d password:</source>
        <translation>旧密码(&amp;D):</translation>
    </message>
    <message>
        <source>&amp;New password:</source>
        <translation>新密码(&amp;N):</translation>
    </message>
    <message>
        <source>&amp;Confirm new password:</source>
        <translation>确认新密码(&amp;C):</translation>
    </message>
    <message>
        <source>New hin&amp;t:</source>
        <translation>新密码提示(&amp;T):</translation>
    </message>
    <message>
        <source>Chan&amp;ge</source>
        <translation>确认修改(&amp;G)</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>密码</translation>
    </message>
    <message>
        <source>The password that opens the security area</source>
        <translation>登录密码区的密码</translation>
    </message>
    <message>
        <source>Log in</source>
        <translation>登录</translation>
    </message>
    <message>
        <source>Opens the security area with the password</source>
        <translation>用密码打开密码区</translation>
    </message>
    <message>
        <source>Password hint</source>
        <translation>密码提示</translation>
    </message>
    <message>
        <source>The password hint read from the key, read-only</source>
        <translation>从设备读出的密码提示,只读</translation>
    </message>
    <message>
        <source>Get hint</source>
        <translation>获取提示</translation>
    </message>
    <message>
        <source>Reads the password hint from the key</source>
        <translation>从设备读出密码提示</translation>
    </message>
    <message>
        <source>Log out</source>
        <translation>注销</translation>
    </message>
    <message>
        <source>Closes the security area</source>
        <translation>关闭密码区</translation>
    </message>
    <message>
        <source>Old password</source>
        <translation>旧密码</translation>
    </message>
    <message>
        <source>The current password</source>
        <translation>当前的密码</translation>
    </message>
    <message>
        <source>New password</source>
        <translation>新密码</translation>
    </message>
    <message>
        <source>The new password to set</source>
        <translation>要设置的新密码</translation>
    </message>
    <message>
        <source>Confirm new password</source>
        <translation>确认新密码</translation>
    </message>
    <message>
        <source>The new password again</source>
        <translation>再次输入新密码</translation>
    </message>
    <message>
        <source>New hint</source>
        <translation>新密码提示</translation>
    </message>
    <message>
        <source>The hint question of the new password</source>
        <translation>新密码的提示问题</translation>
    </message>
    <message>
        <source>Change</source>
        <translation>确认修改</translation>
    </message>
    <message>
        <source>Changes the password and the hint</source>
        <translation>修改密码和提示</translation>
    </message>
    <message>
        <source>The two new passwords differ!</source>
        <translation>两次输入的新密码不一致!</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::ChosenKey</name>
    <message>
        <source>Please choose a key first!</source>
        <translation>请选择要操作的设备!</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::LogPane</name>
    <message>
        <source>Cop&amp;y log</source>
        <translation>复制日志(&amp;Y)</translation>
    </message>
    <message>
        <source>Sa&amp;ve log...</source>
        <translation>保存日志(&amp;V)...</translation>
    </message>
    <message>
        <source>Hide log (&amp;K)</source>
        <translation>隐藏日志(&amp;K)</translation>
    </message>
    <message>
        <source>Log</source>
        <translation>日志</translation>
    </message>
    <message>
        <source>Diagnostics of this session</source>
        <translation>本次运行的诊断信息</translation>
    </message>
    <message>
        <source>Log contents</source>
        <translation>日志内容</translation>
    </message>
    <message>
        <source>The device library&apos;s diagnostics of this session, to copy or save and attach to a bug report</source>
        <translation>设备库在本次运行中记录的诊断信息,可复制或保存后附在问题报告中</translation>
    </message>
    <message>
        <source>Copy log</source>
        <translation>复制日志</translation>
    </message>
    <message>
        <source>Copies the whole log to the clipboard</source>
        <translation>把全部日志复制到剪贴板</translation>
    </message>
    <message>
        <source>Save log</source>
        <translation>保存日志</translation>
    </message>
    <message>
        <source>Saves the whole log to a text file</source>
        <translation>把全部日志存入文本文件</translation>
    </message>
    <message>
        <source>Hide log</source>
        <translation>隐藏日志</translation>
    </message>
    <message>
        <source>Closes the log pane</source>
        <translation>关闭日志窗格</translation>
    </message>
    <message>
        <source>Writing the log file failed!</source>
        <translation>写入日志文件失败!</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::ProvisionDlg</name>
    <message>
        <source>Provisioning</source>
        <translation>批量准备</translation>
    </message>
    <message>
        <source>&amp;Open recipe...</source>
        <translation>打开配方(&amp;O)...</translation>
    </message>
    <message>
        <source>First &amp;password:</source>
        <translation>初始密码(&amp;P):</translation>
    </message>
    <message>
        <source>At once (&amp;J):</source>
        <translation>同时(&amp;J):</translation>
    </message>
    <message>
        <source>&amp;Start</source>
        <translation>开始(&amp;S)</translation>
    </message>
    <message>
        <source>S&amp;top</source>
        <translation>停止(&amp;T)</translation>
    </message>
    <message>
        <source>Save &amp;report...</source>
        <translation>保存报告(&amp;R)...</translation>
    </message>
    <message>
        <source>&amp;Close</source>
        <translation>关闭(&amp;C)</translation>
    </message>
    <message>
        <source>Key</source>
        <translation>设备</translation>
    </message>
    <message>
        <source>Serial number</source>
        <translation>序列号</translation>
    </message>
    <message>
        <source>Model</source>
        <translation>型号</translation>
    </message>
    <message>
        <source>Capacity (MB)</source>
        <translation>容量(MB)</translation>
    </message>
    <message>
        <source>Progress</source>
        <translation>进度</translation>
    </message>
    <message>
        <source>Result</source>
        <translation>结果</translation>
    </message>
    <message>
        <source>Reason</source>
        <translation>原因</translation>
    </message>
    <message>
        <source>Key list</source>
        <translation>设备列表</translation>
    </message>
    <message>
        <source>Please enter the password!</source>
        <translation>请输入密码!</translation>
    </message>
    <message>
        <source>Provision these keys? Every area of each will be overwritten.

</source>
        <translation>准备这些设备? 每个设备的所有区域都将被覆盖。

</translation>
    </message>
    <message>
        <source>Writing the report file failed!</source>
        <translation>写入报告文件失败!</translation>
    </message>
    <message>
        <source>Recipes (*.toml);;All Files (*)</source>
        <translation>配方 (*.toml);;所有文件 (*)</translation>
    </message>
    <message>
        <source>JSON (*.json);;All Files (*)</source>
        <translation>JSON (*.json);;所有文件 (*)</translation>
    </message>
</context>
<context>
    <name>quorvan::ui::QtUserDialogs</name>
    <message>
        <source>Export first, then write</source>
        <translation>先导出再写入</translation>
    </message>
</context>
</TS>
